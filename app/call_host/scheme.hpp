// The application's own scheme in the host: each request of the page is
// asked of the program that started the host, which serves the files it
// embeds with their policy, and answered when its reply comes.
#pragma once

#include <QMap>
#include <QPointer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include "channel.hpp"

namespace korhost {

inline constexpr const char* kAppScheme = "korapp";
inline constexpr const char* kAppOrigin = "korapp://localhost";

// Registers the scheme as a secure, standard one with an origin of its own;
// to be called before the application object exists.
void register_app_scheme();

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit AppSchemeHandler(Channel& channel) : channel_(channel) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;
  // An "asset" frame: the answer to one request.
  void answer(const QJsonObject& frame);

 private:
  Channel& channel_;
  QMap<qint64, QPointer<QWebEngineUrlRequestJob>> pending_;
  qint64 next_ = 1;
};

}  // namespace korhost
