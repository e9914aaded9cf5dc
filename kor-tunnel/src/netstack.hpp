// Glue to the user-space TCP/IP stack (lwIP, compiled by our build with the
// options in kor-tunnel/lwip/lwipopts.h).
//
// There is one stack per process and it has no thread of its own: the
// tunnel threads drive it, one at a time, while holding a StackLock. Each
// tunnel adds one network interface (IP medium, no link layer) and creates
// its TCP and UDP sockets bound to that interface, so several tunnels can
// run side by side. Every function below except the Interface constructor
// and destructor must be called with a StackLock held; none of them makes
// a system call, so the lock is never held across one.
//
// The stack's timers: run_timers() runs what is due and next_timer() says
// when to call it again. The TCP timer ticks every 10 ms while a connection
// has something pending (data in flight or queued, a delayed ACK, a closing
// handshake, a window probe) and catches up once a second otherwise, so an
// idle tunnel sleeps. A sender that pacing holds back is due at the
// millisecond its next segment may go, and one that waits to tell a late
// segment from a lost one (the reordering window) when the wait is over,
// and one whose ACKs stopped when its tail-loss probe or its retransmission
// time-out is due. The connections of one interface (a tunnel) pace within
// one budget, what its path delivers, so that many starting together do
// not send more than it carries, and keep within one window, so that a
// server that stalls is not sent more than its socket buffer holds;
// run_timers works both out at each call.
//
// The local port counter is process-wide, so two tunnels never use the
// same local port.
//
// Buffers: each connection starts with a receive window and a send buffer
// of kBaseWindow. A connection the window limits (half of it arrived within
// one round trip, or the congestion and peer's windows allow half of the
// send buffer in flight) doubles it, up to kMaxWindow (a send buffer: up to
// kMaxSendBuffer), while the windows of all connections together stay within
// kWindowBudget (per direction), so that hundreds of streams stay within a
// bounded amount of memory and a single one can fill a long path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <netinet/in.h>

namespace kor::tunnel::net {

// The local port after `port`: one more below 65000, otherwise 49152.
std::uint16_t advance_port(std::uint16_t port);

// Holds the stack's lock for its lifetime.
class StackLock {
 public:
  StackLock();
  ~StackLock();
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;
};

constexpr std::size_t kBaseWindow = 256 * 1024;
constexpr std::size_t kMaxWindow = 4 * 1024 * 1024;
constexpr std::size_t kMaxSendBuffer = 8 * 1024 * 1024;
constexpr std::size_t kWindowBudget = 48 * 1024 * 1024;

// Milliseconds on the monotonic clock, the stack's time base.
std::uint64_t now_ms();

// Runs the stack's timers that are due at `now` (milliseconds, now_ms()).
void run_timers(std::uint64_t now);
// When run_timers should run next (milliseconds, same clock as `now`).
std::uint64_t next_timer(std::uint64_t now);

using Packet = std::vector<std::uint8_t>;

// While one lives, the packets handed to the stack form one batch: the ACKs
// they call for go out when it ends, one per connection (with the latest
// SACK blocks), unless 16 data segments arrived since a connection's last
// ACK, as a kernel acknowledges what its network card merged. Only one may
// live at a time, with the lock held.
class InputBatch {
 public:
  InputBatch();
  ~InputBatch();
  InputBatch(const InputBatch&) = delete;
  InputBatch& operator=(const InputBatch&) = delete;
};

class Interface {
 public:
  // Adds an interface with `address`/32 and `gateway` as its peer. Takes
  // the lock itself.
  Interface(in_addr address, in_addr gateway, std::uint16_t mtu);
  // Removes the interface and drops whatever the stack still keeps for it
  // (closing connections) without touching other interfaces. Takes the lock
  // itself; every socket of this interface must be gone already.
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Hands an IPv4 packet to the stack. Packets whose destination is not this
  // interface's address are dropped.
  void input(const std::uint8_t* packet, std::size_t len);
  // Moves the packets the stack sent on this interface to `out` (appended).
  void take_output(std::deque<Packet>& out);

  in_addr address() const { return address_; }
  in_addr gateway() const { return gateway_; }

  struct Impl;

 private:
  in_addr address_;
  in_addr gateway_;
  std::unique_ptr<Impl> impl_;
  friend class TcpSocket;
  friend class UdpSocket;
};

enum class TcpState {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};

// A TCP connection of the stack from this interface to the gateway.
class TcpSocket {
 public:
  // Starts a connection to (gateway, port) from the next free local port.
  // nullptr when the port is 0, the gateway is 0.0.0.0 or the stack refuses.
  static std::unique_ptr<TcpSocket> connect(Interface& nif, std::uint16_t port);
  // Releases the connection without sending anything further.
  ~TcpSocket();

  TcpState state();
  std::uint16_t local_port() const { return local_port_; }
  bool can_send() {
    auto s = state();
    return s == TcpState::Established || s == TcpState::CloseWait;
  }
  // Copies up to len bytes into the transmit buffer; returns how many it took.
  std::size_t send(const std::uint8_t* data, std::size_t len);
  bool has_received() const { return rx_bytes_ > 0; }
  std::size_t received_bytes() const { return rx_bytes_; }
  // Takes up to cap bytes from the receive buffer, opening the window.
  std::size_t receive(std::uint8_t* out, std::size_t cap);
  // Queues our FIN (the receiving direction stays open).
  void close();
  // Resets the connection.
  void abort();
  // Pushes queued segments out.
  void flush();

  struct Callbacks;

 private:
  TcpSocket() = default;
  void detach();
  void note_arrival(std::size_t n);
  void grow_send_buffer();
  void* pcb_ = nullptr;  // struct tcp_pcb*, null once the stack released it
  TcpState cached_ = TcpState::Closed;
  std::uint16_t local_port_ = 0;
  std::deque<void*> rx_;  // struct pbuf* chains
  std::size_t rx_offset_ = 0;
  std::size_t rx_bytes_ = 0;
  bool written_ = false;
  std::size_t rcv_window_ = kBaseWindow;  // counted in the receive budget
  std::size_t snd_limit_ = kBaseWindow;   // counted in the send budget
  std::uint32_t rx_epoch_start_ = 0;      // stack clock
  std::size_t rx_epoch_bytes_ = 0;
  friend struct Callbacks;
};

// A UDP socket of the stack on this interface.
class UdpSocket {
 public:
  static constexpr std::size_t kMaxPackets = 256;
  static constexpr std::size_t kMaxBytes = 384000;

  // Binds to the next free local port; nullptr when the stack refuses.
  static std::unique_ptr<UdpSocket> bind(Interface& nif);
  ~UdpSocket();

  std::uint16_t local_port() const { return local_port_; }
  bool bound() const { return pcb_ != nullptr; }
  // Sends one datagram; false when the stack could not take it.
  bool send_to(in_addr dst, std::uint16_t port, const std::uint8_t* data, std::size_t len);
  bool has_received() const { return !rx_.empty(); }
  std::size_t front_size() const { return rx_.front().size(); }
  Packet pop() {
    Packet p = std::move(rx_.front());
    rx_.pop_front();
    rx_bytes_ -= p.size();
    return p;
  }
  void drop_front() { pop(); }

  struct Callbacks;

 private:
  UdpSocket() = default;
  void* pcb_ = nullptr;  // struct udp_pcb*
  std::uint16_t local_port_ = 0;
  std::deque<Packet> rx_;
  std::size_t rx_bytes_ = 0;
  friend struct Callbacks;
};

}  // namespace kor::tunnel::net
