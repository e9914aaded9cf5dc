#include "netstack.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/sys.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/ip4_frag.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

#include "util/error.hpp"

namespace kor::tunnel::net {
namespace {

std::mutex g_stack_mutex;

void start_stack() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
}

// ---- Timers ----
// Guarded by the stack lock.

constexpr std::uint64_t kTcpTick = TCP_TMR_INTERVAL;
// Without pending work the TCP timer only needs its tick count to follow
// the clock (TIME-WAIT and other idle timeouts): it catches up at this pace.
constexpr std::uint64_t kIdleCatchUp = 1000;
// A longer gap (the machine slept) is not replayed tick by tick.
constexpr std::uint64_t kMaxCatchUpTicks = 500;
constexpr std::uint64_t kReassemblyTick = IP_TMR_INTERVAL;

std::uint64_t g_tcp_base = 0;  // time of the last TCP tick; 0: the timer is off
std::uint64_t g_reass_due = 0;
std::uint32_t g_clock = 0;  // the stack's clock (sys_now), set by run_timers

bool tcp_has_pcbs() { return tcp_active_pcbs != nullptr || tcp_tw_pcbs != nullptr; }

// Whether a connection needs the TCP timer at its own pace now.
bool tcp_pending(const struct tcp_pcb* pcb) {
  if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT) return true;
  return pcb->unsent || pcb->unacked || pcb->refused_data || pcb->persist_backoff ||
#if TCP_QUEUE_OOSEQ
         pcb->ooseq ||
#endif
         (pcb->flags & (TF_ACK_DELAY | TF_ACK_NOW));
}

// When a connection that pacing holds back may send next, if one is.
std::optional<std::uint32_t> pacing_due(const struct tcp_pcb* pcb) {
  if (pcb->pace_wait == 0 || pcb->unsent == nullptr) return std::nullopt;
  return pcb->pace_wait;
}

// When a connection's reordering timer (loss detection) is due, if armed.
std::optional<std::uint32_t> reordering_due(const struct tcp_pcb* pcb) {
  if (pcb->rack_due == 0 || pcb->unacked == nullptr) return std::nullopt;
  return pcb->rack_due;
}

// When a connection's tail-loss probe is due, if armed.
std::optional<std::uint32_t> probe_due(const struct tcp_pcb* pcb) {
  if (pcb->tlp_due == 0 || pcb->unacked == nullptr) return std::nullopt;
  return pcb->tlp_due;
}

// When a connection's retransmission time-out is due, if its timer runs.
std::optional<std::uint32_t> retransmission_due(const struct tcp_pcb* pcb) {
  std::uint32_t due = tcp_rto_due(pcb);
  if (due == 0) return std::nullopt;
  return due;
}

bool reached(std::uint32_t now, std::optional<std::uint32_t> due) {
  return due && static_cast<std::int32_t>(now - *due) >= 0;
}

// Connections whose reordering timer is due look for losses again, those
// whose ACKs stopped send a tail-loss probe or, at their time-out, go back
// to the first segment not acknowledged, and those whose pacing held
// segments back send them once it lets them. The connections over one
// interface share its pacing budget (the stack works it out here, from
// them all): each pass starts one connection further down the list, so
// that none is always first to draw on it.
std::size_t g_timer_turn = 0;
std::vector<struct tcp_pcb*> g_timer_order;  // kept to spare an allocation per pass

void run_connection_timers(std::uint32_t now) {
  tcp_path_survey();
  auto& order = g_timer_order;
  order.clear();
  for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) order.push_back(pcb);
  if (order.empty()) return;
  g_timer_turn = (g_timer_turn + 1) % order.size();
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(g_timer_turn), order.end());
  for (struct tcp_pcb* pcb : order) {
    if (reached(now, retransmission_due(pcb))) tcp_rto_check(pcb);
    if (reached(now, reordering_due(pcb))) tcp_rack_timeout(pcb);
    if (reached(now, probe_due(pcb))) tcp_tlp_timeout(pcb);
    if (reached(now, pacing_due(pcb))) tcp_output(pcb);
  }
}

bool tcp_any_pending() {
  for (const struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
    if (tcp_pending(pcb)) return true;
  return false;
}

// What the windows and send buffers of all connections add up to (see
// kWindowBudget). Guarded by the stack lock.
std::size_t g_receive_windows = 0;
std::size_t g_send_limits = 0;

// Doubles `size` (up to `most`) if `total` has room for it; returns the
// growth, already counted in `total`.
std::size_t grow_within_budget(std::size_t& size, std::size_t& total, std::size_t most = kMaxWindow) {
  std::size_t grown = std::min(size * 2, most);
  std::size_t extra = grown - size;
  if (extra == 0 || total + extra > kWindowBudget) return 0;
  size = grown;
  total += extra;
  return extra;
}

// The counter of local ports, shared by every tunnel of the process so that
// two tunnels never pick the same port. Guarded by the core lock.
std::uint16_t g_next_port = 49152;

ip4_addr_t to_lwip(in_addr a) {
  ip4_addr_t r;
  r.addr = a.s_addr;
  return r;
}

TcpState map_state(enum tcp_state s) {
  switch (s) {
    case CLOSED: return TcpState::Closed;
    case LISTEN: return TcpState::Listen;
    case SYN_SENT: return TcpState::SynSent;
    case SYN_RCVD: return TcpState::SynReceived;
    case ESTABLISHED: return TcpState::Established;
    case FIN_WAIT_1: return TcpState::FinWait1;
    case FIN_WAIT_2: return TcpState::FinWait2;
    case CLOSE_WAIT: return TcpState::CloseWait;
    case CLOSING: return TcpState::Closing;
    case LAST_ACK: return TcpState::LastAck;
    case TIME_WAIT: return TcpState::TimeWait;
  }
  return TcpState::Closed;
}

}  // namespace

std::uint16_t advance_port(std::uint16_t port) { return port < 65000 ? static_cast<std::uint16_t>(port + 1) : 49152; }

StackLock::StackLock() {
  g_stack_mutex.lock();
  start_stack();
}
StackLock::~StackLock() { g_stack_mutex.unlock(); }

std::uint64_t now_ms() {
  auto t = std::chrono::steady_clock::now().time_since_epoch();
  // Never 0, which stands for "not set" below.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) + 1;
}

void run_timers(std::uint64_t now) {
  g_clock = static_cast<std::uint32_t>(now);
  if (!tcp_has_pcbs()) {
    g_tcp_base = 0;
  } else if (g_tcp_base == 0 || now < g_tcp_base) {
    g_tcp_base = now;
  } else {
    std::uint64_t ticks = (now - g_tcp_base) / kTcpTick;
    if (ticks > kMaxCatchUpTicks) {
      ticks = kMaxCatchUpTicks;
      g_tcp_base = now;
    } else {
      g_tcp_base += ticks * kTcpTick;
    }
    // Both TCP timers at every tick (TCP_SLOW_INTERVAL is the tick too).
    for (std::uint64_t i = 0; i < ticks && tcp_has_pcbs(); ++i) {
      tcp_fasttmr();
      if (tcp_has_pcbs()) tcp_slowtmr();
    }
    run_connection_timers(g_clock);
  }
  if (g_reass_due == 0 || now >= g_reass_due) {
    if (g_reass_due != 0) ip_reass_tmr();
    g_reass_due = now + kReassemblyTick;
  }
}

std::uint64_t next_timer(std::uint64_t now) {
  std::uint64_t next = g_reass_due ? g_reass_due : now + kReassemblyTick;
  if (tcp_has_pcbs()) {
    if (g_tcp_base == 0) g_tcp_base = now;  // a first connection just appeared
    next = std::min(next, g_tcp_base + (tcp_any_pending() ? kTcpTick : kIdleCatchUp));
    for (const struct tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
      for (auto due : {pacing_due(pcb), reordering_due(pcb), probe_due(pcb), retransmission_due(pcb)})
        if (due)
          next = std::min(next, now + static_cast<std::uint64_t>(std::max<std::int32_t>(
                                          static_cast<std::int32_t>(*due - static_cast<std::uint32_t>(now)), 0)));
  }
  return next;
}

InputBatch::InputBatch() { tcp_input_batch_begin(); }
InputBatch::~InputBatch() { tcp_input_batch_end(); }

// ---- Interface ----

struct Interface::Impl {
  struct netif nif {};
  std::deque<Packet> out;
  std::uint16_t mtu = 0;
  in_addr address{};

  static err_t init(struct netif* n) {
    auto* self = static_cast<Impl*>(n->state);
    n->name[0] = 'k';
    n->name[1] = 'w';
    n->mtu = self->mtu;
    n->output = output;
    n->hwaddr_len = 0;
    n->flags = 0;  // point to point: no broadcast, no ARP
    return ERR_OK;
  }

  static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<Impl*>(n->state);
    Packet pkt(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    self->out.push_back(std::move(pkt));
    return ERR_OK;
  }
};

Interface::Interface(in_addr address, in_addr gateway, std::uint16_t mtu)
    : address_(address), gateway_(gateway), impl_(std::make_unique<Impl>()) {
  impl_->mtu = mtu;
  impl_->address = address;
  ip4_addr_t addr = to_lwip(address), gw = to_lwip(gateway), mask;
  mask.addr = 0xffffffffu;
  StackLock lock;
  if (!netif_add(&impl_->nif, &addr, &mask, &gw, impl_.get(), Impl::init, ip4_input))
    throw Error("the network stack refused the tunnel interface");
  netif_set_link_up(&impl_->nif);
  netif_set_up(&impl_->nif);
}

Interface::~Interface() {
  StackLock lock;
  u8_t idx = netif_get_index(&impl_->nif);
  // Connections the stack still finishes on its own (after our FIN) belong to
  // this interface only; drop them quietly.
  for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    bool again = true;
    while (again) {
      again = false;
      for (struct tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
        if (pcb->netif_idx == idx) {
          tcp_arg(pcb, nullptr);
          tcp_err(pcb, nullptr);
          tcp_recv(pcb, nullptr);
          tcp_abandon(pcb, 0);
          again = true;
          break;
        }
      }
    }
  }
  // Removing an interface normally aborts every connection that uses its
  // address, including those of another tunnel with the same address. Clear
  // the address first so that only this interface goes.
  ip4_addr_set_zero(ip_2_ip4(&impl_->nif.ip_addr));
  netif_remove(&impl_->nif);
  tcp_path_forget(idx);
}

void Interface::input(const std::uint8_t* packet, std::size_t len) {
  if (len < 20 || len > 0xffff || (packet[0] >> 4) != 4) return;
  if (std::memcmp(packet + 16, &address_.s_addr, 4) != 0) return;
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet, static_cast<u16_t>(len));
  ip4_input(p, &impl_->nif);  // frees p
}

void Interface::take_output(std::deque<Packet>& out) {
  if (out.empty()) {
    out.swap(impl_->out);
    return;
  }
  for (auto& p : impl_->out) out.push_back(std::move(p));
  impl_->out.clear();
}

// ---- TcpSocket ----

struct TcpSocket::Callbacks {
  static err_t recv(void* arg, struct tcp_pcb*, struct pbuf* p, err_t) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (!s) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (!p) return ERR_OK;  // FIN: the state shows it
    s->rx_.push_back(p);
    s->rx_bytes_ += p->tot_len;
    s->note_arrival(p->tot_len);
    return ERR_OK;
  }
  // The handshake is done: the receive window starts at kBaseWindow (the
  // stack opened it to TCP_WND when the peer agreed to window scaling).
  static err_t connected(void* arg, struct tcp_pcb* pcb, err_t) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (s && pcb->rcv_wnd > s->rcv_window_) pcb->rcv_wnd = pcb->rcv_ann_wnd = static_cast<tcpwnd_size_t>(s->rcv_window_);
    return ERR_OK;
  }
  static void err(void* arg, err_t) {
    auto* s = static_cast<TcpSocket*>(arg);
    if (!s) return;
    s->pcb_ = nullptr;  // already freed by the stack
    s->cached_ = TcpState::Closed;
  }
};

std::unique_ptr<TcpSocket> TcpSocket::connect(Interface& nif, std::uint16_t port) {
  if (port == 0 || nif.gateway().s_addr == 0) return nullptr;
  struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return nullptr;
  tcp_bind_netif(pcb, &nif.impl_->nif);
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, *netif_ip4_addr(&nif.impl_->nif));
  bool bound = false;
  for (int attempt = 0; attempt < 65536 - 49152 && !bound; ++attempt) {
    g_next_port = advance_port(g_next_port);
    err_t e = tcp_bind(pcb, &local, g_next_port);
    if (e == ERR_OK) bound = true;
    else if (e != ERR_USE) break;
  }
  if (!bound) {
    tcp_abort(pcb);
    return nullptr;
  }
  std::unique_ptr<TcpSocket> s(new TcpSocket());
  s->pcb_ = pcb;
  s->local_port_ = g_next_port;
  s->cached_ = TcpState::SynSent;
  g_receive_windows += s->rcv_window_;
  g_send_limits += s->snd_limit_;
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, Callbacks::recv);
  tcp_err(pcb, Callbacks::err);
  tcp_nagle_disable(pcb);
  ip_addr_t remote;
  ip_addr_copy_from_ip4(remote, to_lwip(nif.gateway()));
  if (tcp_connect(pcb, &remote, port, Callbacks::connected) != ERR_OK) {
    s->detach();
    tcp_abort(pcb);
    return nullptr;
  }
  return s;
}

void TcpSocket::detach() {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (!pcb) return;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_err(pcb, nullptr);
  pcb_ = nullptr;
}

TcpSocket::~TcpSocket() {
  if (auto* pcb = static_cast<struct tcp_pcb*>(pcb_)) {
    detach();
    tcp_abandon(pcb, 0);
  }
  for (void* p : rx_) pbuf_free(static_cast<struct pbuf*>(p));
  g_receive_windows -= rcv_window_;
  g_send_limits -= snd_limit_;
}

void TcpSocket::note_arrival(std::size_t n) {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (!pcb) return;
  std::uint32_t now = sys_now();
  std::uint32_t rtt = std::max<std::uint32_t>(static_cast<std::uint32_t>(pcb->sa >> 3), 1);
  if (now - rx_epoch_start_ >= rtt) {  // a new round trip
    rx_epoch_start_ = now;
    rx_epoch_bytes_ = 0;
  }
  rx_epoch_bytes_ += n;
  if (rx_epoch_bytes_ < rcv_window_ / 2) return;
  rx_epoch_start_ = now;
  rx_epoch_bytes_ = 0;
  for (std::size_t extra = grow_within_budget(rcv_window_, g_receive_windows); extra > 0;) {
    u16_t step = static_cast<u16_t>(std::min<std::size_t>(extra, 0xffff));
    tcp_recved(pcb, step);
    extra -= step;
  }
}

void TcpSocket::grow_send_buffer() {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (pcb && std::min(pcb->cwnd, pcb->snd_wnd) >= snd_limit_ / 2) {
    grow_within_budget(snd_limit_, g_send_limits, kMaxSendBuffer);
  }
}

TcpState TcpSocket::state() {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (!pcb) return cached_;
  cached_ = map_state(pcb->state);
  // The stack frees connections in TIME-WAIT on its own, without telling us;
  // nothing more can arrive on them, so let go of it now.
  if (cached_ == TcpState::TimeWait) detach();
  return cached_;
}

std::size_t TcpSocket::send(const std::uint8_t* data, std::size_t len) {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (!pcb || !can_send()) return 0;
  grow_send_buffer();
  std::size_t done = 0;
  while (done < len) {
    // (tcp_sndbuf() says at most 64 KiB; the stack counts in snd_buf.)
    std::size_t queued = TCP_SND_BUF - pcb->snd_buf;
    std::size_t room = queued < snd_limit_ ? std::min<std::size_t>(pcb->snd_buf, snd_limit_ - queued) : 0;
    if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
    std::size_t n = std::min(std::min(len - done, room), std::size_t(0xffff));
    if (tcp_write(pcb, data + done, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) break;
    done += n;
    written_ = true;
  }
  // The application has more than the buffer took: running out of queued
  // data is the buffer's doing, not the application's (tcp_bbr.c).
  pcb->bbr_app_waiting = done < len;
  return done;
}

std::size_t TcpSocket::receive(std::uint8_t* out, std::size_t cap) {
  std::size_t done = 0;
  while (done < cap && !rx_.empty()) {
    auto* p = static_cast<struct pbuf*>(rx_.front());
    std::size_t n = std::min<std::size_t>(cap - done, p->tot_len - rx_offset_);
    pbuf_copy_partial(p, out + done, static_cast<u16_t>(n), static_cast<u16_t>(rx_offset_));
    done += n;
    rx_offset_ += n;
    if (rx_offset_ == p->tot_len) {
      pbuf_free(p);
      rx_.pop_front();
      rx_offset_ = 0;
    }
  }
  rx_bytes_ -= done;
  if (auto* pcb = static_cast<struct tcp_pcb*>(pcb_)) {
    for (std::size_t left = done; left > 0;) {
      u16_t n = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      tcp_recved(pcb, n);
      left -= n;
    }
  }
  return done;
}

void TcpSocket::close() {
  if (auto* pcb = static_cast<struct tcp_pcb*>(pcb_)) {
    tcp_shutdown(pcb, 0, 1);
    tcp_output(pcb);
    state();
  }
}

void TcpSocket::abort() {
  if (auto* pcb = static_cast<struct tcp_pcb*>(pcb_)) {
    detach();
    tcp_abort(pcb);
  }
  cached_ = TcpState::Closed;
}

void TcpSocket::flush() {
  auto* pcb = static_cast<struct tcp_pcb*>(pcb_);
  if (pcb && written_) tcp_output(pcb);
  written_ = false;
}

// ---- UdpSocket ----

struct UdpSocket::Callbacks {
  static void recv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t) {
    auto* s = static_cast<UdpSocket*>(arg);
    if (s && s->rx_.size() < kMaxPackets && s->rx_bytes_ + p->tot_len <= kMaxBytes) {
      Packet d(p->tot_len);
      if (p->tot_len) pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      s->rx_bytes_ += d.size();
      s->rx_.push_back(std::move(d));
    }
    pbuf_free(p);
  }
};

std::unique_ptr<UdpSocket> UdpSocket::bind(Interface& nif) {
  struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return nullptr;
  udp_bind_netif(pcb, &nif.impl_->nif);
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, *netif_ip4_addr(&nif.impl_->nif));
  bool bound = false;
  for (int attempt = 0; attempt < 65536 - 49152 && !bound; ++attempt) {
    g_next_port = advance_port(g_next_port);
    err_t e = udp_bind(pcb, &local, g_next_port);
    if (e == ERR_OK) bound = true;
    else if (e != ERR_USE) break;
  }
  if (!bound) {
    udp_remove(pcb);
    return nullptr;
  }
  std::unique_ptr<UdpSocket> s(new UdpSocket());
  s->pcb_ = pcb;
  s->local_port_ = g_next_port;
  udp_recv(pcb, Callbacks::recv, s.get());
  return s;
}

UdpSocket::~UdpSocket() {
  if (auto* pcb = static_cast<struct udp_pcb*>(pcb_)) udp_remove(pcb);
}

bool UdpSocket::send_to(in_addr dst, std::uint16_t port, const std::uint8_t* data, std::size_t len) {
  auto* pcb = static_cast<struct udp_pcb*>(pcb_);
  if (!pcb || len > 0xffff - 28) return false;
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM);
  if (!p) return false;
  pbuf_take(p, data, static_cast<u16_t>(len));
  ip_addr_t to;
  ip_addr_copy_from_ip4(to, to_lwip(dst));
  err_t e = udp_sendto(pcb, p, &to, port);
  pbuf_free(p);
  return e == ERR_OK;
}

}  // namespace kor::tunnel::net

// The stack's millisecond clock: the time the tunnel thread passed to
// run_timers at the start of its current pass.
extern "C" u32_t sys_now(void) { return kor::tunnel::net::g_clock; }
