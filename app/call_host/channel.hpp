// The host's end of its private channel to the program that started it: the
// socket inherited as descriptor 3, read and written in frames (a 4-byte
// big-endian length and a JSON object with its kind in "t").
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace korhost {

class Channel {
 public:
  using OnFrame = std::function<void(const QJsonObject&)>;
  using OnEnd = std::function<void()>;

  Channel(OnFrame on_frame, OnEnd on_end);
  // False when descriptor 3 is not a socket.
  bool open();
  void send(const QJsonObject& frame);

 private:
  void read();

  void end();

  std::unique_ptr<QSocketNotifier> notifier_;
  QByteArray buffer_;
  OnFrame on_frame_;
  OnEnd on_end_;
  bool ended_ = false;
};

}  // namespace korhost
