// The server's side of the tunnel thread: WireGuard datagrams in and out of
// the endpoint sockets, in batches, and the session's timers.
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include "worker.hpp"

namespace kor::tunnel {
namespace {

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

void send_one(int fd, const std::uint8_t* data, std::size_t len, const SocketAddr& to) {
  ::sendto(fd, data, len, MSG_NOSIGNAL, to.sa(), to.len);
}

}  // namespace

void send_to_gateway(TunnelWorker& w, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  if (w.active_addr && data[0] != wg::kInitiation) {
    send_one(w.endpoint_sockets[w.active_index].fd.get(), data, len, *w.active_addr);
    return;
  }
  for (const auto& ep : w.endpoint_sockets) send_one(ep.fd.get(), data, len, ep.addr);
}

EndpointIo::EndpointIo()
    : recv_buf_(kRecvSlots * kRecvSlot), send_buf_(kSendSlots * kSendSlot), output_(kBufferSize) {}

void EndpointIo::start(TunnelWorker& w) {
  auto r = w.wireguard->format_handshake_initiation(output_, false);
  if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_.data(), r.len);
}

void EndpointIo::run_timers(TunnelWorker& w) {
  auto r = w.wireguard->update_timers(output_);
  if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_.data(), r.len);
}

void EndpointIo::clear_inbound() {
  inbound_.clear();
  arena_used_ = 0;
}

bool EndpointIo::receive(TunnelWorker& w) {
  mmsghdr msgs[kRecvSlots];
  iovec iov[kRecvSlots];
  sockaddr_storage from[kRecvSlots];
  bool more = false;
  for (std::size_t i = 0; i < w.endpoint_sockets.size(); ++i) {
    for (std::size_t taken = 0; taken < kMaxPerPass;) {
      std::memset(msgs, 0, sizeof msgs);
      for (std::size_t k = 0; k < kRecvSlots; ++k) {
        iov[k] = {recv_buf_.data() + k * kRecvSlot, kRecvSlot};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_name = &from[k];
        msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      }
      int n = ::recvmmsg(w.endpoint_sockets[i].fd.get(), msgs, kRecvSlots, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (int k = 0; k < n; ++k) {
        // A datagram larger than a slot is no WireGuard message of a tunnel
        // with our MTU; an empty one would read as the request to flush.
        if (msgs[k].msg_len == 0 || (msgs[k].msg_hdr.msg_flags & MSG_TRUNC)) continue;
        SocketAddr src = SocketAddr::from(reinterpret_cast<sockaddr*>(&from[k]), msgs[k].msg_hdr.msg_namelen);
        handle(w, i, src, {recv_buf_.data() + k * kRecvSlot, msgs[k].msg_len});
      }
      taken += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < kRecvSlots) break;
      if (taken >= kMaxPerPass) more = true;
    }
  }
  return more;
}

// One datagram from endpoint socket i: decrypted straight into the arena.
void EndpointIo::handle(TunnelWorker& w, std::size_t i, const SocketAddr& from, std::span<const std::uint8_t> d) {
  auto tag = source_tag(from);
  if (arena_.size() < arena_used_ + kBufferSize) arena_.resize(arena_used_ + kBufferSize);
  std::span<std::uint8_t> out(arena_.data() + arena_used_, kBufferSize);
  auto r = w.wireguard->decapsulate(tag, d, out);
  if (r.op == wg::Op::Error) return;
  // Only a datagram that proved to come from the server moves the active
  // endpoint (a cookie reply we send to an unproven initiation does not).
  if (r.authenticated) {
    w.active_index = i;
    w.shared->active.store(i);
    w.active_addr = from;
  }
  int fd = w.endpoint_sockets[i].fd.get();
  switch (r.op) {
    case wg::Op::WriteToTunnelV4:
      inbound_.emplace_back(arena_used_, r.len);
      arena_used_ += r.len;
      break;
    case wg::Op::WriteToNetwork:
      send_one(fd, out.data(), r.len, from);
      // Packets the session queued until now go out as well.
      for (;;) {
        auto again = w.wireguard->decapsulate(tag, {}, output_);
        if (again.op != wg::Op::WriteToNetwork) break;
        send_one(fd, output_.data(), again.len, from);
      }
      break;
    default:  // done, or an IPv6 packet, which the tunnel does not carry
      break;
  }
}

void EndpointIo::flush_batch(TunnelWorker& w) {
  if (send_count_ == 0) return;
  mmsghdr msgs[kSendSlots];
  iovec iov[kSendSlots];
  std::memset(msgs, 0, sizeof(mmsghdr) * send_count_);
  for (std::size_t i = 0; i < send_count_; ++i) {
    iov[i] = {send_buf_.data() + i * kSendSlot, send_lens_[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(w.active_addr->sa());
    msgs[i].msg_hdr.msg_namelen = w.active_addr->len;
  }
  int fd = w.endpoint_sockets[w.active_index].fd.get();
  for (std::size_t done = 0; done < send_count_;) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(send_count_ - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A datagram that cannot be sent is dropped, as a single send would.
    done += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  send_count_ = 0;
}

// Transport datagrams for the active endpoint leave in batches; anything
// else (handshakes, or before the server answered) one by one.
void EndpointIo::send(TunnelWorker& w, std::deque<net::Packet>& packets) {
  for (const auto& p : packets) {
    if (w.active_addr && p.size() + 64 <= kSendSlot) {
      std::span<std::uint8_t> slot(send_buf_.data() + send_count_ * kSendSlot, kSendSlot);
      auto r = w.wireguard->encapsulate(p, slot);
      if (r.op != wg::Op::WriteToNetwork) continue;
      if (slot[0] == wg::kTransport) {
        send_lens_[send_count_++] = r.len;
        if (send_count_ == kSendSlots) flush_batch(w);
        continue;
      }
      flush_batch(w);
      send_to_gateway(w, slot.data(), r.len);
      continue;
    }
    flush_batch(w);
    auto r = w.wireguard->encapsulate(p, output_);
    if (r.op == wg::Op::WriteToNetwork) send_to_gateway(w, output_.data(), r.len);
  }
  flush_batch(w);
  packets.clear();
}

}  // namespace kor::tunnel
