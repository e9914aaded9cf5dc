/*
 * Carries JSON objects over an inherited socket as length-prefixed frames. The event loop's
 * notifier triggers read(), which gathers bytes in a buffer and hands each whole object to the
 * frame callback, while send() writes straight to the same descriptor. A closed peer, a failed
 * write or a malformed frame leads to end(), which silences both directions and reports once.
 */
#include "channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QJsonDocument>

namespace korhost {

namespace {

constexpr int kChannelFd = 3;
constexpr quint32 kMaxFrame = 64u << 20;

}  // namespace

Channel::Channel(OnFrame on_frame, OnEnd on_end) : on_frame_(std::move(on_frame)), on_end_(std::move(on_end)) {}

bool Channel::open() {
  struct stat st{};
  if (fstat(kChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
  notifier_ = std::make_unique<QSocketNotifier>(kChannelFd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { read(); });
  return true;
}

void Channel::end() {
  if (ended_) return;
  // Set before the callback runs, so a nested end() returns at once and on_end_ is not called
  // twice.
  ended_ = true;
  notifier_->setEnabled(false);
  on_end_();
}

void Channel::send(const QJsonObject& frame) {
  if (ended_) return;
  QByteArray body = QJsonDocument(frame).toJson(QJsonDocument::Compact);
  auto n = static_cast<quint32>(body.size());
  QByteArray bytes;
  bytes.reserve(body.size() + 4);
  bytes.append(static_cast<char>(n >> 24)).append(static_cast<char>(n >> 16)).append(static_cast<char>(n >> 8));
  bytes.append(static_cast<char>(n)).append(body);
  // The program reads on a thread of its own: a blocking write only waits
  // for it to catch up.
  qsizetype sent = 0;
  while (sent < bytes.size()) {
    ssize_t w = ::send(kChannelFd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return end();
    sent += w;
  }
}

void Channel::read() {
  char chunk[65536];
  ssize_t n = ::read(kChannelFd, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // The program that started the host is gone.
  if (n <= 0) return end();
  buffer_.append(chunk, n);
  qsizetype at = 0;
  // A frame's handler may send, and a failed send ends the channel, hence the check before each
  // frame.
  while (!ended_ && buffer_.size() - at >= 4) {
    // Unsigned first: where char is signed, a byte of 0x80 or more would sign-extend and spoil the
    // length.
    auto byte = [&](qsizetype i) { return static_cast<quint32>(static_cast<unsigned char>(buffer_[at + i])); };
    quint32 n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    QJsonParseError err{};
    if (n > kMaxFrame) {
      err.error = QJsonParseError::DocumentTooLarge;
    } else if (buffer_.size() - at - 4 < static_cast<qsizetype>(n)) {
      // Length bytes 00 00 01 02 mean 258, so this frame stays buffered until 262 bytes are there.
      break;
    }
    QJsonDocument doc;
    if (err.error == QJsonParseError::NoError) doc = QJsonDocument::fromJson(buffer_.mid(at + 4, n), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
      // A broken channel: the program that started this one is not talking.
      return end();
    }
    at += 4 + static_cast<qsizetype>(n);
    on_frame_(doc.object());
  }
  buffer_.remove(0, at);
}

}  // namespace korhost
