// Local TCP streams of the tunnel thread: accepted on the 127.0.0.1
// listeners, each forwarded through one TCP connection of the stack.
#include <algorithm>
#include <cerrno>

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "worker.hpp"

namespace kor::tunnel {
namespace {

bool peer_closed(net::TcpState st) {
  using S = net::TcpState;
  return st == S::Closed || st == S::CloseWait || st == S::Closing || st == S::LastAck || st == S::TimeWait;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

// ---- ByteQueue and Fd ----

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint8_t* ByteQueue::prepare(std::size_t n) {
  if (head_ == used_) head_ = used_ = 0;
  if (head_ > 0 && used_ + n > buf_.size()) {
    // Move what is left to the front instead of growing.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.begin() + static_cast<std::ptrdiff_t>(used_),
              buf_.begin());
    used_ -= head_;
    head_ = 0;
  }
  if (used_ + n > buf_.size()) buf_.resize(used_ + n);
  return buf_.data() + used_;
}

void ByteQueue::consume(std::size_t n) {
  head_ += n;
  if (head_ == used_) head_ = used_ = 0;
}

// ---- Streams ----

void Streams::accept(TunnelWorker& w) {
  for (auto& [listener, port] : w.listeners) {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        break;  // would-block or a failure: this listener's turn ends
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.emplace_back(port, Fd(fd));
    }
  }
}

void Streams::start_connections(net::Interface& iface) {
  for (auto& [port, fd] : accepted_) {
    auto sock = net::TcpSocket::connect(iface, port);
    if (!sock) continue;  // the local stream closes
    auto s = std::make_unique<ForwardedStream>();
    s->sock = std::move(sock);
    s->local = std::move(fd);
    streams_.push_back(std::move(s));
  }
  accepted_.clear();
}

void Streams::mark_ready(ForwardedStream* s, std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) s->readable = true;
}

// One read of up to 64 KiB from each local stream that has something,
// straight into its queue towards the stack.
void Streams::read_ready() {
  for (auto& sp : streams_) {
    ForwardedStream& s = *sp;
    if (!s.readable || s.local_eof || !s.to_stack.empty()) continue;
    s.readable = false;
    ssize_t n = ::read(s.local.get(), s.to_stack.prepare(kBufferSize), kBufferSize);
    if (n > 0) s.to_stack.commit(static_cast<std::size_t>(n));
    else if (n == 0 || !would_block(errno)) s.local_eof = true;
  }
}

// Under the stack lock: each stream's bytes into the stack, the stack's
// bytes into the stream's queue, and what to do with the local stream.
void Streams::forward() {
  for (auto& sp : streams_) {
    ForwardedStream& s = *sp;
    if (s.finished) {  // writing to the local stream failed
      if (s.sock) s.sock->abort();
      continue;
    }
    auto& sock = *s.sock;
    if (!s.to_stack.empty() && sock.can_send()) s.to_stack.consume(sock.send(s.to_stack.data(), s.to_stack.size()));
    if (s.local_eof && s.to_stack.empty() && sock.can_send()) sock.close();
    while (sock.has_received() && s.to_local.size() < kStreamBuffer) {
      std::size_t n = std::min(sock.received_bytes(), kBufferSize);
      s.to_local.commit(sock.receive(s.to_local.prepare(n), n));
    }
    sock.flush();
    auto st = sock.state();
    bool closed = st == net::TcpState::Closed || st == net::TcpState::TimeWait;
    s.stack_waiting = sock.has_received() || peer_closed(st);
    // The server's end (or reset) reaches the local stream once everything
    // it sent before has been delivered; the local stream is written after
    // the lock, so "delivered" means: nothing left in the stack, and the
    // queue empties in this pass.
    s.shut_write = peer_closed(st) && !sock.has_received() && !s.write_shut;
    s.shut_both = closed && !sock.has_received();
  }
}

// Under the stack lock: finished streams let go of their stack sockets.
void Streams::release_finished() {
  for (auto& sp : streams_)
    if (sp->finished || (sp->shut_both && sp->to_local.empty())) sp->sock.reset();
}

bool Streams::write_and_tidy() {
  bool again = false;
  for (auto& sp : streams_) {
    ForwardedStream& s = *sp;
    if (!s.finished && !s.to_local.empty()) {
      ssize_t n = ::send(s.local.get(), s.to_local.data(), s.to_local.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.to_local.consume(static_cast<std::size_t>(n));
        // Room again: the stack may hold more, or its end, for this stream.
        if (s.to_local.empty() && s.stack_waiting) again = true;
      } else if (n < 0 && !would_block(errno)) {
        // The local side is gone: the stack connection is aborted under
        // the lock in the next pass.
        s.finished = true;
        again = true;
      }
    }
    if (s.to_local.empty() && s.shut_write && !s.write_shut) {
      ::shutdown(s.local.get(), SHUT_WR);
      s.write_shut = true;
    }
    if (s.to_local.empty() && s.shut_both && !s.sock) {
      ::shutdown(s.local.get(), SHUT_RDWR);
      s.finished = true;
    }
    if (s.finished && s.sock) continue;  // aborted under the lock next time
    if (!s.finished) watch(s);
  }
  std::erase_if(streams_, [this](const std::unique_ptr<ForwardedStream>& s) {
    if (!s->finished || s->sock) return false;
    // Out of the poll set before the record goes: closing the socket alone
    // does not remove it while another process still holds the same socket
    // (a child that inherited it), and a later event would name freed memory.
    if (s->watched != 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s->local.get(), nullptr);
    return true;
  });
  return again;
}

// Watches a local stream for reading only while its queue towards the stack
// is empty, and for writing only while bytes wait for it.
void Streams::watch(ForwardedStream& s) {
  std::uint32_t want = 0;
  if (!s.local_eof && s.to_stack.empty()) want |= EPOLLIN;
  if (!s.to_local.empty()) want |= EPOLLOUT;
  if (want == s.watched) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.ptr = &s;
  int op = s.watched == 0 ? EPOLL_CTL_ADD : (want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
  ::epoll_ctl(epoll_fd_, op, s.local.get(), &ev);
  s.watched = want;
}

void Streams::drop_stack_sockets() {
  for (auto& sp : streams_) sp->sock.reset();
}

}  // namespace kor::tunnel
