#include "tunnel.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "netstack.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "wireguard.hpp"

namespace kor::tunnel {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr std::size_t kStreamBuffer = 262144;
constexpr std::uint16_t kMtu = 1380;
constexpr std::uint16_t kKeepalive = 25;
constexpr auto kRelayPeerIdle = std::chrono::seconds(60);
constexpr auto kTimerInterval = std::chrono::milliseconds(250);

Error sys_error(int err) { return Error(std::strerror(err)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

SocketAddr local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw sys_error(errno);
  return SocketAddr::from(reinterpret_cast<sockaddr*>(&ss), len);
}

SocketAddr ipv4(in_addr a, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  sin.sin_port = htons(port);
  return SocketAddr::from(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

// Bytes waiting in one direction of a forwarded stream.
class ByteQueue {
 public:
  bool empty() const { return head_ == buf_.size(); }
  std::size_t size() const { return buf_.size() - head_; }
  const std::uint8_t* data() const { return buf_.data() + head_; }
  void append(const std::uint8_t* p, std::size_t n) {
    if (head_ > 0 && head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
  }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    } else if (head_ > kStreamBuffer) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
};

struct EndpointSocket {
  Fd fd;
  SocketAddr addr;
};

struct RelayPeer {
  SocketAddr from;
  std::unique_ptr<net::UdpSocket> sock;
  SteadyClock::time_point last_seen;
};

struct RelaySocket {
  std::vector<RelayPeer> peers;
  Fd fd;
  std::uint16_t port = 0;
  std::optional<in_addr> bound;
};

struct ForwardedStream {
  ByteQueue to_stack;
  ByteQueue to_local;
  std::unique_ptr<net::TcpSocket> sock;
  Fd local;
  bool local_eof = false;
  bool write_shut = false;
  bool finished = false;
};

struct TunnelWorker {
  std::unique_ptr<wg::Session> wireguard;
  std::vector<EndpointSocket> endpoint_sockets;
  std::vector<std::pair<Fd, std::uint16_t>> listeners;
  std::vector<RelaySocket> relay_sockets;
  in_addr address{};
  in_addr gateway{};
  std::size_t active_index = 0;
  std::optional<SocketAddr> active_addr;
  std::shared_ptr<SharedState> shared;
};

void send_to_gateway(TunnelWorker& w, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  if (w.active_addr && data[0] != wg::kInitiation) {
    const auto& ep = w.endpoint_sockets[w.active_index];
    ::sendto(ep.fd.get(), data, len, MSG_NOSIGNAL, w.active_addr->sa(), w.active_addr->len);
    return;
  }
  for (const auto& ep : w.endpoint_sockets) ::sendto(ep.fd.get(), data, len, MSG_NOSIGNAL, ep.addr.sa(), ep.addr.len);
}

wg::SourceTag source_tag(const SocketAddr& a) {
  wg::SourceTag tag;
  if (a.family() == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&a.storage);
    auto* p = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
    tag.assign(p, p + 4);
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    auto* p = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
    tag.assign(p, p + 16);
  }
  std::uint16_t port = a.port();
  tag.push_back(static_cast<std::uint8_t>(port >> 8));
  tag.push_back(static_cast<std::uint8_t>(port));
  return tag;
}

bool same_ip(const SocketAddr& a, in_addr b) {
  if (a.family() != AF_INET) return false;
  return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == b.s_addr;
}

// Transport datagrams for the active endpoint, sent with one sendmmsg call.
class Batch {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kSlot = 2048;
  Batch() : buf_(kSlots * kSlot) {}
  std::span<std::uint8_t> slot() { return {buf_.data() + count_ * kSlot, kSlot}; }
  void push(std::size_t len) { lens_[count_++] = len; }
  bool full() const { return count_ == kSlots; }
  void send(TunnelWorker& w) {
    if (count_ == 0) return;
    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    std::memset(msgs, 0, sizeof(mmsghdr) * count_);
    for (std::size_t i = 0; i < count_; ++i) {
      iov[i] = {buf_.data() + i * kSlot, lens_[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(w.active_addr->sa());
      msgs[i].msg_hdr.msg_namelen = w.active_addr->len;
    }
    int fd = w.endpoint_sockets[w.active_index].fd.get();
    for (std::size_t done = 0; done < count_;) {
      int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(count_ - done), MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ++done;  // drop the one that failed, as a single send would
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
    count_ = 0;
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t lens_[kSlots] = {};
  std::size_t count_ = 0;
};

void run_loop(TunnelWorker& w) {
  std::vector<std::uint8_t> endpoint_buf(kBufferSize), output_buf(kBufferSize), local_buf(kBufferSize);
  Batch batch;
  std::vector<pollfd> idle;
  std::deque<net::Packet> inbound, outbound;
  std::vector<ForwardedStream> streams;
  std::vector<std::pair<std::uint16_t, Fd>> to_connect;
  struct RelayIn {
    std::size_t relay;
    SocketAddr from;
    std::vector<std::uint8_t> data;
  };
  std::vector<RelayIn> relay_in;
  auto last_timers = SteadyClock::now() - std::chrono::seconds(1);

  net::Interface iface(w.address, w.gateway, kMtu);

  auto handle_result = [&](wg::Result r, std::size_t endpoint, const SocketAddr* to) -> bool {
    switch (r.op) {
      case wg::Op::WriteToNetwork:
        if (to)
          ::sendto(w.endpoint_sockets[endpoint].fd.get(), output_buf.data(), r.len, MSG_NOSIGNAL, to->sa(), to->len);
        else
          send_to_gateway(w, output_buf.data(), r.len);
        return true;
      case wg::Op::WriteToTunnelV4:
        inbound.emplace_back(output_buf.begin(), output_buf.begin() + static_cast<std::ptrdiff_t>(r.len));
        return false;
      default:
        return false;
    }
  };

  {
    auto r = w.wireguard->format_handshake_initiation(output_buf, false);
    if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_buf.data(), r.len);
  }

  auto cleanup = [&] {
    net::StackLock lock;
    streams.clear();  // local streams closed at once, stack sockets dropped quietly
    for (auto& rs : w.relay_sockets) rs.peers.clear();
  };

  try {
    while (!w.shared->stop.load()) {
      bool activity = false;

      // 1. Accept local streams.
      for (auto& [listener, port] : w.listeners) {
        for (;;) {
          int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            if (errno == EINTR) continue;
            break;
          }
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          to_connect.emplace_back(port, Fd(fd));
          activity = true;
        }
      }

      // 2. Endpoint datagrams.
      for (std::size_t i = 0; i < w.endpoint_sockets.size(); ++i) {
        for (;;) {
          sockaddr_storage ss{};
          socklen_t sl = sizeof ss;
          ssize_t n = ::recvfrom(w.endpoint_sockets[i].fd.get(), endpoint_buf.data(), endpoint_buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&ss), &sl);
          if (n < 0) break;
          activity = true;
          // An empty datagram would read as the request to flush queued
          // packets, which is not an error, and let any sender take over the
          // active endpoint. The protocol has no empty messages.
          if (n == 0) continue;
          SocketAddr from = SocketAddr::from(reinterpret_cast<sockaddr*>(&ss), sl);
          auto tag = source_tag(from);
          auto r = w.wireguard->decapsulate(tag, {endpoint_buf.data(), static_cast<std::size_t>(n)}, output_buf);
          if (r.op == wg::Op::Error) continue;
          // Only a datagram that proved to come from the server moves the
          // active endpoint (a cookie reply we send to an unproven
          // initiation does not).
          if (r.authenticated) {
            w.active_index = i;
            w.shared->active.store(i);
            w.active_addr = from;
          }
          if (handle_result(r, i, &from)) {
            for (;;) {
              auto again = w.wireguard->decapsulate(tag, {}, output_buf);
              if (again.op != wg::Op::WriteToNetwork) break;
              handle_result(again, i, &from);
            }
          }
        }
      }

      // 3. Connected.
      if (w.wireguard->time_since_last_handshake()) w.shared->connected.store(true);

      // 6 (socket part). Relay intake from local programs.
      for (std::size_t ri = 0; ri < w.relay_sockets.size(); ++ri) {
        auto& rs = w.relay_sockets[ri];
        for (;;) {
          sockaddr_storage ss{};
          socklen_t sl = sizeof ss;
          ssize_t n = ::recvfrom(rs.fd.get(), local_buf.data(), local_buf.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                                 &sl);
          if (n < 0) {
            if (errno == ECONNRESET || errno == EINTR) continue;
            break;
          }
          activity = true;
          SocketAddr from = SocketAddr::from(reinterpret_cast<sockaddr*>(&ss), sl);
          if (rs.bound && !same_ip(from, *rs.bound)) continue;
          relay_in.push_back({ri, from, {local_buf.begin(), local_buf.begin() + n}});
        }
      }

      {
        net::StackLock lock;
        net::run_timers(net::now_ms());
        // 1 (stack part). Start the connections of accepted streams.
        for (auto& [port, fd] : to_connect) {
          auto sock = net::TcpSocket::connect(iface, port);
          if (!sock) continue;  // fd closes
          ForwardedStream s;
          s.sock = std::move(sock);
          s.local = std::move(fd);
          streams.push_back(std::move(s));
        }
        to_connect.clear();

        // 4. Packets from the server into the stack.
        for (auto& p : inbound) iface.input(p.data(), p.size());
        if (!inbound.empty()) activity = true;
        inbound.clear();

        // 5. Streams.
        for (auto& s : streams) {
          if (!s.local_eof && s.to_stack.empty()) {
            ssize_t n = ::read(s.local.get(), local_buf.data(), local_buf.size());
            if (n == 0) {
              s.local_eof = true;
            } else if (n > 0) {
              s.to_stack.append(local_buf.data(), static_cast<std::size_t>(n));
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              s.local_eof = true;
            }
          }
          if (!s.to_stack.empty() && s.sock->can_send()) {
            std::size_t m = s.sock->send(s.to_stack.data(), s.to_stack.size());
            if (m) {
              s.to_stack.consume(m);
              activity = true;
            }
          }
          if (s.local_eof && s.to_stack.empty() && s.sock->can_send()) s.sock->close();
          while (s.sock->has_received() && s.to_local.size() < kStreamBuffer) {
            std::size_t m = s.sock->receive(local_buf.data(), local_buf.size());
            s.to_local.append(local_buf.data(), m);
            activity = true;
          }
          if (!s.to_local.empty()) {
            ssize_t n = ::send(s.local.get(), s.to_local.data(), s.to_local.size(), MSG_NOSIGNAL);
            if (n > 0) {
              s.to_local.consume(static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              s.sock->abort();
              s.finished = true;
            }
          }
          auto st = s.sock->state();
          if (st == net::TcpState::Closed || st == net::TcpState::CloseWait || st == net::TcpState::Closing ||
              st == net::TcpState::LastAck || st == net::TcpState::TimeWait) {
            if (!s.sock->has_received() && s.to_local.empty() && !s.write_shut) {
              ::shutdown(s.local.get(), SHUT_WR);
              s.write_shut = true;
            }
            if ((st == net::TcpState::Closed || st == net::TcpState::TimeWait) && s.to_local.empty() &&
                !s.sock->has_received()) {
              ::shutdown(s.local.get(), SHUT_RDWR);
              s.finished = true;
            }
          }
          s.sock->flush();
        }
        std::erase_if(streams, [](const ForwardedStream& s) { return s.finished; });

        // 6 (stack part). Relay datagrams into the tunnel.
        auto now = SteadyClock::now();
        for (auto& in : relay_in) {
          auto& rs = w.relay_sockets[in.relay];
          auto it = std::find_if(rs.peers.begin(), rs.peers.end(), [&](const RelayPeer& p) { return p.from == in.from; });
          if (it == rs.peers.end()) {
            auto sock = net::UdpSocket::bind(iface);
            rs.peers.push_back({in.from, std::move(sock), now});
            it = std::prev(rs.peers.end());
          }
          it->last_seen = now;
          if (it->sock && it->sock->bound() && w.gateway.s_addr != 0 && rs.port != 0)
            it->sock->send_to(w.gateway, rs.port, in.data.data(), in.data.size());
        }
        relay_in.clear();

        // 8. Relay replies back to the local senders.
        for (auto& rs : w.relay_sockets) {
          for (auto& peer : rs.peers) {
            while (peer.sock && peer.sock->has_received()) {
              if (peer.sock->front_size() > local_buf.size()) {
                peer.sock->drop_front();
                break;
              }
              auto d = peer.sock->pop();
              peer.last_seen = now;
              ::sendto(rs.fd.get(), d.data(), d.size(), MSG_NOSIGNAL, peer.from.sa(), peer.from.len);
              activity = true;
            }
          }
          std::erase_if(rs.peers, [&](const RelayPeer& p) { return now - p.last_seen >= kRelayPeerIdle; });
        }

        iface.take_output(outbound);
      }

      // 10. Packets from the stack out through WireGuard. Transport
      // datagrams for the active endpoint leave in batches.
      for (auto& p : outbound) {
        activity = true;
        if (w.active_addr && p.size() + 64 <= Batch::kSlot) {
          auto r = w.wireguard->encapsulate(p, batch.slot());
          if (r.op != wg::Op::WriteToNetwork) continue;
          if (batch.slot()[0] == wg::kTransport) {
            batch.push(r.len);
            if (batch.full()) batch.send(w);
            continue;
          }
          batch.send(w);
          send_to_gateway(w, batch.slot().data(), r.len);
          continue;
        }
        batch.send(w);
        auto r = w.wireguard->encapsulate(p, output_buf);
        if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_buf.data(), r.len);
      }
      batch.send(w);
      outbound.clear();

      // 11. WireGuard timers.
      auto now = SteadyClock::now();
      if (now - last_timers >= kTimerInterval) {
        last_timers = now;
        auto r = w.wireguard->update_timers(output_buf);
        if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_buf.data(), r.len);
      }

      // 12. Idle: wait up to 1 ms, ending early when a socket has something
      // for us (a datagram from the server, a local connection or local data).
      if (!activity) {
        idle.clear();
        for (const auto& ep : w.endpoint_sockets) idle.push_back({ep.fd.get(), POLLIN, 0});
        for (const auto& l : w.listeners) idle.push_back({l.first.get(), POLLIN, 0});
        for (const auto& rs : w.relay_sockets) idle.push_back({rs.fd.get(), POLLIN, 0});
        for (const auto& st : streams) {
          short ev = 0;
          if (!st.local_eof && st.to_stack.empty()) ev |= POLLIN;
          if (!st.to_local.empty()) ev |= POLLOUT;
          if (ev) idle.push_back({st.local.get(), ev, 0});
        }
        ::poll(idle.data(), idle.size(), 1);
      }
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void run(TunnelWorker w) {
  try {
    run_loop(w);
  } catch (...) {
    // A thread that ends early reports nothing; the handle still joins it.
  }
}

// The machine's own IPv4 address for relay sockets, when asked for.
std::optional<in_addr> own_address() {
  if (!std::getenv("KORVALE_RELAY_OWN_ADDRESS")) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket only selects a route; nothing is sent.
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET)
    return std::nullopt;
  in_addr a = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
  std::uint32_t h = ntohl(a.s_addr);
  if (h == 0 || (h >> 24) == 127) return std::nullopt;
  return a;
}

wg::crypto::Key to_key(const SecretBytes& b) {
  wg::crypto::Key k;
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

}  // namespace

// ---- SocketAddr ----

SocketAddr SocketAddr::from(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  a.len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, a.len);
  return a;
}

std::uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "?";
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_port == b->sin6_port &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  return false;
}

// ---- Tunnel ----

Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    stop_and_join();
    tcp = std::move(o.tcp);
    udp = std::move(o.udp);
    endpoints = std::move(o.endpoints);
    shared = std::move(o.shared);
    thread = std::move(o.thread);
  }
  return *this;
}

Tunnel::~Tunnel() { stop_and_join(); }

void Tunnel::stop_and_join() {
  if (shared) shared->stop.store(true);
  if (thread) {
    if (thread->joinable()) thread->join();
    thread.reset();
  }
}

bool Tunnel::wait_connected(std::uint64_t seconds) const {
  if (!shared) return false;
  auto deadline = SteadyClock::now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 1ull << 32));
  while (SteadyClock::now() < deadline) {
    if (shared->connected.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return shared->connected.load();
}

SecretBytes parse_key(std::string_view text, std::string_view name) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = text.find_first_not_of(ws);
  auto e = text.find_last_not_of(ws);
  std::string_view trimmed = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  Bytes raw;
  try {
    raw = base64::decode_std(trimmed);
  } catch (const Error& err) {
    throw Error(std::string(name) + ": not base64", err);
  }
  SecretBytes out(raw.begin(), raw.end());
  wipe(raw);
  if (out.size() != 32) throw Error(std::string(name) + ": not 32 bytes");
  return out;
}

std::vector<SocketAddr> resolve_endpoint(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) throw Error("invalid socket address");
  std::string host = endpoint.substr(0, colon);
  std::string port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) throw Error("invalid socket address");
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error("invalid port value");
  unsigned long port = std::stoul(port_text);
  if (port > 65535) throw Error("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddr a = SocketAddr::from(ai->ai_addr, ai->ai_addrlen);
    if (a.family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

Tunnel start(const TunnelConfig& config) {
  if (config.endpoints.empty()) throw Error("no server endpoint");
  Tunnel tunnel;
  TunnelWorker w;

  // 2. Endpoint sockets.
  std::optional<Error> last;
  for (const auto& ep : config.endpoints) {
    std::vector<SocketAddr> addrs;
    try {
      addrs = resolve_endpoint(ep);
    } catch (const Error& e) {
      last = e.context("resolve " + ep);
      continue;
    }
    if (addrs.empty()) {
      last = Error("no address for " + ep);
      continue;
    }
    const SocketAddr& addr = addrs.front();
    Fd fd(::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = sys_error(errno);
      continue;
    }
    int rc;
    if (addr.family() == AF_INET) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    if (rc != 0) {
      last = sys_error(errno);
      continue;
    }
    if (!set_nonblocking(fd.get())) {
      last = sys_error(errno);
      continue;
    }
    w.endpoint_sockets.push_back({std::move(fd), addr});
    tunnel.endpoints.push_back(ep);
  }
  if (w.endpoint_sockets.empty()) throw *last;

  // 3. Listeners.
  for (std::uint16_t port : config.tcp_ports) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw sys_error(errno);
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw sys_error(errno);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    SocketAddr bind_to = ipv4(lo, 0);
    if (::bind(fd.get(), bind_to.sa(), bind_to.len) != 0) throw sys_error(errno);
    if (::listen(fd.get(), 128) != 0) throw sys_error(errno);
    if (!set_nonblocking(fd.get())) throw sys_error(errno);
    tunnel.tcp.emplace_back(port, local_address(fd.get()));
    w.listeners.emplace_back(std::move(fd), port);
  }

  // 4. Own address.
  auto own = own_address();

  // 5. Relay sockets.
  for (std::uint16_t port : config.udp_ports) {
    std::vector<std::optional<in_addr>> candidates{std::nullopt};
    if (own) candidates.push_back(own);
    for (const auto& cand : candidates) {
      in_addr a{};
      if (cand) a = *cand;
      else a.s_addr = htonl(INADDR_LOOPBACK);
      Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) continue;
      SocketAddr bind_to = ipv4(a, 0);
      if (::bind(fd.get(), bind_to.sa(), bind_to.len) != 0) continue;
      if (!set_nonblocking(fd.get())) throw sys_error(errno);
      SocketAddr local = local_address(fd.get());
      RelaySocket rs;
      rs.fd = std::move(fd);
      rs.port = port;
      rs.bound = cand;
      w.relay_sockets.push_back(std::move(rs));
      tunnel.udp.emplace_back(port, local);
    }
  }

  // 6. Session index.
  std::uint8_t rnd[4];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) throw Error("the random source failed");
  std::uint32_t index = (std::uint32_t(rnd[0]) | std::uint32_t(rnd[1]) << 8 | std::uint32_t(rnd[2]) << 16 |
                         std::uint32_t(rnd[3]) << 24) >> 8;

  // 7. Keys.
  SecretBytes priv = parse_key(config.private_key, "private key");
  SecretBytes server = parse_key(config.server_key, "server key");
  SecretBytes psk = parse_key(config.preshared_key, "preshared key");

  // 8. Session.
  wg::SessionConfig sc;
  sc.private_key = to_key(priv);
  sc.peer_public = to_key(server);
  sc.preshared_key = to_key(psk);
  sc.persistent_keepalive = kKeepalive;
  sc.index = index;
  w.wireguard = std::make_unique<wg::Session>(sc);
  wipe(sc.private_key.data(), 32);
  wipe(sc.preshared_key.data(), 32);

  // 9. Shared values.
  tunnel.shared = std::make_shared<SharedState>();
  w.shared = tunnel.shared;
  w.address = config.address;
  w.gateway = config.gateway;

  // 10. Thread.
  try {
    std::thread t(run, std::move(w));
    pthread_setname_np(t.native_handle(), "kor-wireguard");
    tunnel.thread.emplace(std::move(t));
  } catch (const std::system_error& e) {
    throw Error(e.code().message());
  }
  return tunnel;
}

}  // namespace kor::tunnel
