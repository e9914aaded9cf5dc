// The tunnel thread's forwarding loop: wait until a socket is ready or a
// timer is due, then one pass over the steps, the stack's part of them
// under a single StackLock.
#include <algorithm>
#include <cerrno>

#include <sched.h>
#include <sys/epoll.h>

#include "util/error.hpp"
#include "worker.hpp"

namespace kor::tunnel {
namespace {

constexpr auto kWireguardTimers = std::chrono::milliseconds(250);

// What a readiness event is about: the pointer of a stream, or one of these.
enum class Source : std::uintptr_t { Endpoint = 1, Listener = 2, Relay = 3 };

class Loop {
 public:
  explicit Loop(TunnelWorker& w)
      : w_(w),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        iface_(w.address, w.gateway, kMtu),
        streams_(epoll_.get()),
        local_buf_(kBufferSize) {
    if (epoll_.get() < 0) throw Error("epoll: cannot create");
    for (const auto& ep : w.endpoint_sockets) watch(ep.fd.get(), Source::Endpoint);
    for (const auto& l : w.listeners) watch(l.first.get(), Source::Listener);
    for (const auto& rs : w.relay_sockets) watch(rs.fd.get(), Source::Relay);
  }
  ~Loop() {
    // Local streams close at once; stack sockets go quietly.
    net::StackLock lock;
    streams_.drop_stack_sockets();
    relay_.drop_stack_sockets(w_);
  }

  void run() {
    endpoint_.start(w_);
    while (!w_.shared->stop.load()) {
      wait();
      pass();
    }
  }

 private:
  void watch(int fd, Source what) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(what);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  // Sleeps until a socket is ready or the next timer (the stack's or the
  // WireGuard session's) is due; not at all when the last pass left work.
  // After a pass that sent datagrams the thread first lets others on its
  // processor run: a receiver on this machine (the server of a test, a local
  // gateway) is woken by them with a synchronous wake-up, which puts it on
  // the sender's processor in the expectation that the sender sleeps next. A
  // busy tunnel thread does not, and that receiver would wait up to a time
  // slice (milliseconds) while the next passes overflow its socket buffer.
  void wait() {
    if (sent_) ::sched_yield();
    int timeout = 0;
    if (!again_) {
      auto now = SteadyClock::now();
      auto due = std::min(next_wireguard_, now + std::chrono::milliseconds(next_stack_ - std::min(next_stack_, net::now_ms())));
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, SteadyClock::duration::zero())).count());
    }
    epoll_event events[64];
    int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    ready_endpoint_ = ready_listener_ = ready_relay_ = false;
    for (int i = 0; i < n; ++i) {
      switch (events[i].data.u64) {
        case static_cast<std::uint64_t>(Source::Endpoint): ready_endpoint_ = true; break;
        case static_cast<std::uint64_t>(Source::Listener): ready_listener_ = true; break;
        case static_cast<std::uint64_t>(Source::Relay): ready_relay_ = true; break;
        default: streams_.mark_ready(static_cast<ForwardedStream*>(events[i].data.ptr), events[i].events); break;
      }
    }
  }

  void pass() {
    // 1-3, 5.1, 6: the sockets, without the stack lock.
    if (ready_listener_) streams_.accept(w_);
    bool more = ready_endpoint_ && endpoint_.receive(w_);
    if (w_.wireguard->time_since_last_handshake()) w_.shared->connected.store(true);
    streams_.read_ready();
    if (ready_relay_) relay_.receive(w_, local_buf_);
    // 4-9: everything that touches the stack, in one go.
    {
      net::StackLock lock;
      auto now = net::now_ms();
      net::run_timers(now);
      streams_.start_connections(iface_);
      {
        net::InputBatch batch;
        endpoint_.for_each_inbound([&](const std::uint8_t* p, std::size_t len) { iface_.input(p, len); });
      }
      streams_.forward();
      streams_.release_finished();
      relay_.to_stack(w_, iface_);
      relay_.from_stack(w_);
      iface_.take_output(outbound_);
      next_stack_ = net::next_timer(now);
    }
    endpoint_.clear_inbound();
    // 5.5-5.6, 8, 10: the local side and the server get what the stack gave.
    more |= streams_.write_and_tidy();
    relay_.send_replies(w_);
    sent_ = !outbound_.empty();
    endpoint_.send(w_, outbound_);
    // 11: the session's timers.
    auto now = SteadyClock::now();
    if (now >= next_wireguard_) {
      next_wireguard_ = now + kWireguardTimers;
      endpoint_.run_timers(w_);
    }
    again_ = more;
  }

  TunnelWorker& w_;
  Fd epoll_;
  net::Interface iface_;
  EndpointIo endpoint_;
  Streams streams_;
  Relay relay_;
  std::vector<std::uint8_t> local_buf_;
  std::deque<net::Packet> outbound_;
  // The WireGuard timers run in the first pass.
  SteadyClock::time_point next_wireguard_ = SteadyClock::now() - std::chrono::seconds(1);
  std::uint64_t next_stack_ = 0;
  bool again_ = true;
  bool sent_ = false;  // the last pass sent datagrams towards the server
  bool ready_endpoint_ = false, ready_listener_ = false, ready_relay_ = false;
};

}  // namespace

void run(TunnelWorker w) {
  try {
    Loop(w).run();
  } catch (...) {
    // A thread that ends early reports nothing; the handle still joins it.
  }
}

}  // namespace kor::tunnel
