// What the tunnel thread owns, and the steps of its forwarding loop.
//
// The loop (loop.cpp) waits until a socket is ready or a timer is due, then
// runs one pass: the steps that make system calls run without the stack
// lock (endpoint.cpp for the server's datagrams, streams.cpp and relay.cpp
// for the local side), the steps that touch the TCP/IP stack run together
// under one StackLock, and nothing else.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include "netstack.hpp"
#include "tunnel.hpp"
#include "wireguard.hpp"

namespace kor::tunnel {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kBufferSize = 65536;
constexpr std::size_t kStreamBuffer = 262144;
constexpr std::uint16_t kMtu = 1380;

// An owned file descriptor.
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
  void reset();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Bytes waiting in one direction of a forwarded stream. Producers write
// straight into its tail (prepare, then commit), so a byte is copied once
// on its way through.
class ByteQueue {
 public:
  bool empty() const { return head_ == used_; }
  std::size_t size() const { return used_ - head_; }
  const std::uint8_t* data() const { return buf_.data() + head_; }
  // Room for n more bytes at the tail.
  std::uint8_t* prepare(std::size_t n);
  void commit(std::size_t n) { used_ += n; }
  void consume(std::size_t n);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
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
  // Decided under the stack lock, carried out after it.
  bool shut_write = false;   // shut down the local stream's sending direction
  bool shut_both = false;    // shut down both directions, then remove
  bool stack_waiting = false;  // the stack holds more for the local side
  bool readable = false;     // the wait saw the local stream readable
  std::uint32_t watched = 0; // readiness events registered for the local stream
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

// The body of the tunnel thread.
void run(TunnelWorker w);

// Sends one datagram towards the server (see endpoint.cpp).
void send_to_gateway(TunnelWorker& w, const std::uint8_t* data, std::size_t len);

// ---- Endpoint side (endpoint.cpp) ----

// Datagrams from and to the server's endpoint: received in batches,
// decrypted into one arena of IP packets for the stack; the stack's packets
// encrypted into slots and sent in batches.
class EndpointIo {
 public:
  EndpointIo();
  // Receives what waits on every endpoint socket (up to a bound per pass)
  // and decrypts it. Returns true when a socket may still hold more.
  bool receive(TunnelWorker& w);
  // The IPv4 packets decrypted since the last call, in order.
  template <class F>
  void for_each_inbound(F&& f) const {
    for (const auto& [off, len] : inbound_) f(arena_.data() + off, len);
  }
  bool has_inbound() const { return !inbound_.empty(); }
  void clear_inbound();
  // Encrypts and sends the stack's packets, in order.
  void send(TunnelWorker& w, std::deque<net::Packet>& packets);
  // Handshake initiation at start, and the session's timers.
  void start(TunnelWorker& w);
  void run_timers(TunnelWorker& w);

 private:
  void handle(TunnelWorker& w, std::size_t endpoint, const SocketAddr& from, std::span<const std::uint8_t> datagram);
  void flush_batch(TunnelWorker& w);

  static constexpr std::size_t kRecvSlots = 32;
  static constexpr std::size_t kRecvSlot = 9216;
  static constexpr std::size_t kSendSlots = 64;
  static constexpr std::size_t kSendSlot = 2048;
  static constexpr std::size_t kMaxPerPass = 512;
  std::vector<std::uint8_t> recv_buf_;
  std::vector<std::uint8_t> send_buf_;
  std::size_t send_lens_[kSendSlots] = {};
  std::size_t send_count_ = 0;
  std::vector<std::uint8_t> output_;  // WireGuard output that is not a batched transport datagram
  std::vector<std::uint8_t> arena_;   // decrypted packets for the stack
  std::size_t arena_used_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> inbound_;  // offset, length in arena_
};

// ---- Local streams (streams.cpp) ----

class Streams {
 public:
  explicit Streams(int epoll_fd) : epoll_fd_(epoll_fd) {}
  // Accepts what waits on the listeners (no stack access).
  void accept(TunnelWorker& w);
  // Reads once from each local stream that the wait saw readable.
  void read_ready();
  // Under the stack lock: starts the stack connections of accepted streams
  // and moves bytes between the stack and the stream queues.
  void start_connections(net::Interface& iface);
  void forward();
  void release_finished();
  // Writes to the local streams, shuts them down, removes finished ones and
  // updates what the wait watches. Returns true when another pass has work
  // at once.
  bool write_and_tidy();
  // Under the stack lock: drops every stack socket (end of the loop).
  void drop_stack_sockets();
  void mark_ready(ForwardedStream* s, std::uint32_t events);

 private:
  void watch(ForwardedStream& s);
  int epoll_fd_;
  std::vector<std::pair<std::uint16_t, Fd>> accepted_;
  std::vector<std::unique_ptr<ForwardedStream>> streams_;
};

// ---- UDP relay (relay.cpp) ----

class Relay {
 public:
  // Receives what local programs sent to the relay sockets (no stack access).
  void receive(TunnelWorker& w, std::vector<std::uint8_t>& buf);
  // Under the stack lock: queues the received datagrams into the tunnel and
  // takes the replies, forgetting silent peers.
  void to_stack(TunnelWorker& w, net::Interface& iface);
  void from_stack(TunnelWorker& w);
  // Sends the replies to the local senders.
  void send_replies(TunnelWorker& w);
  bool has_intake() const { return !intake_.empty(); }
  // Under the stack lock: drops every peer's stack socket.
  void drop_stack_sockets(TunnelWorker& w);

 private:
  struct Datagram {
    std::size_t relay;
    SocketAddr peer;
    std::vector<std::uint8_t> data;
  };
  std::vector<Datagram> intake_;
  std::vector<Datagram> replies_;
};

}  // namespace kor::tunnel
