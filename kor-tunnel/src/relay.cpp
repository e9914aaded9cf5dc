// The UDP relay of the tunnel thread: datagrams of local programs to the
// server's relay port inside the tunnel, and the answers back to them.
#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include "worker.hpp"

namespace kor::tunnel {
namespace {

// A peer last seen at second 100 keeps its stack socket until the first from_stack pass at second
// 160 or later.
constexpr auto kRelayPeerIdle = std::chrono::seconds(60);

bool same_ip(const SocketAddr& a, in_addr b) {
  if (a.family() != AF_INET) return false;
  return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr == b.s_addr;
}

}  // namespace

// Drains each local socket without blocking into intake_, which to_stack empties later. Entries
// name their socket by its index in relay_sockets, so that vector must keep its order until
// to_stack and send_replies have used them.
void Relay::receive(TunnelWorker& w, std::vector<std::uint8_t>& buf) {
  for (std::size_t ri = 0; ri < w.relay_sockets.size(); ++ri) {
    auto& rs = w.relay_sockets[ri];
    for (;;) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(rs.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n < 0) {
        if (errno == ECONNRESET || errno == EINTR) continue;
        break;
      }
      SocketAddr from = SocketAddr::from(reinterpret_cast<sockaddr*>(&ss), sl);
      // The own-address socket serves this machine only.
      if (rs.bound && !same_ip(from, *rs.bound)) continue;
      intake_.push_back({ri, from, {buf.begin(), buf.begin() + n}});
    }
  }
}

// Gives each local sender a stack socket of its own, so that an answer arriving on it leads back
// to one program through peer.from. A datagram is dropped when that socket is not bound, or when
// the gateway or the port is zero.
void Relay::to_stack(TunnelWorker& w, net::Interface& iface) {
  auto now = SteadyClock::now();
  for (auto& in : intake_) {
    auto& rs = w.relay_sockets[in.relay];
    auto it = std::find_if(rs.peers.begin(), rs.peers.end(), [&](const RelayPeer& p) { return p.from == in.peer; });
    if (it == rs.peers.end()) {
      rs.peers.push_back({in.peer, net::UdpSocket::bind(iface), now});
      it = std::prev(rs.peers.end());
    }
    it->last_seen = now;
    if (it->sock && it->sock->bound() && w.gateway.s_addr != 0 && rs.port != 0)
      it->sock->send_to(w.gateway, rs.port, in.data.data(), in.data.size());
  }
  intake_.clear();
}

void Relay::from_stack(TunnelWorker& w) {
  auto now = SteadyClock::now();
  for (std::size_t ri = 0; ri < w.relay_sockets.size(); ++ri) {
    auto& rs = w.relay_sockets[ri];
    for (auto& peer : rs.peers) {
      while (peer.sock && peer.sock->has_received()) {
        if (peer.sock->front_size() > kBufferSize) {
          peer.sock->drop_front();
          break;
        }
        replies_.push_back({ri, peer.from, peer.sock->pop()});
        peer.last_seen = now;
      }
    }
    std::erase_if(rs.peers, [&](const RelayPeer& p) { return now - p.last_seen >= kRelayPeerIdle; });
  }
}

// Nothing is sent twice: a reply the local socket does not take is lost, as UDP allows.
void Relay::send_replies(TunnelWorker& w) {
  for (const auto& r : replies_)
    ::sendto(w.relay_sockets[r.relay].fd.get(), r.data.data(), r.data.size(), MSG_NOSIGNAL, r.peer.sa(), r.peer.len);
  replies_.clear();
}

// Forgets the local senders too; the next datagram from one makes to_stack create a new entry and
// socket.
void Relay::drop_stack_sockets(TunnelWorker& w) {
  for (auto& rs : w.relay_sockets) rs.peers.clear();
}

}  // namespace kor::tunnel
