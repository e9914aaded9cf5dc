#include "channel.hpp"

#include <sys/stat.h>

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
  if (!socket_.setSocketDescriptor(kChannelFd)) return false;
  QObject::connect(&socket_, &QLocalSocket::readyRead, [this] { read(); });
  auto end = [this] {
    if (ended_) return;
    ended_ = true;
    on_end_();
  };
  QObject::connect(&socket_, &QLocalSocket::disconnected, end);
  QObject::connect(&socket_, &QLocalSocket::errorOccurred, end);
  return true;
}

void Channel::send(const QJsonObject& frame) {
  if (ended_) return;
  QByteArray body = QJsonDocument(frame).toJson(QJsonDocument::Compact);
  auto n = static_cast<quint32>(body.size());
  char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  socket_.write(head, 4);
  socket_.write(body);
  socket_.flush();
}

void Channel::read() {
  buffer_.append(socket_.readAll());
  qsizetype at = 0;
  while (!ended_ && buffer_.size() - at >= 4) {
    auto byte = [&](qsizetype i) { return static_cast<quint32>(static_cast<unsigned char>(buffer_[at + i])); };
    quint32 n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    QJsonParseError err{};
    if (n > kMaxFrame) {
      err.error = QJsonParseError::DocumentTooLarge;
    } else if (buffer_.size() - at - 4 < static_cast<qsizetype>(n)) {
      break;
    }
    QJsonDocument doc;
    if (err.error == QJsonParseError::NoError) doc = QJsonDocument::fromJson(buffer_.mid(at + 4, n), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
      // A broken channel: the program that started this one is not talking.
      ended_ = true;
      on_end_();
      return;
    }
    at += 4 + static_cast<qsizetype>(n);
    on_frame_(doc.object());
  }
  buffer_.remove(0, at);
}

}  // namespace korhost
