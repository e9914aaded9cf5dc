/*
 * Answers the page's GET requests with content fetched over the channel. Each request is parked
 * under a fresh number and sent out as a "get" frame; answer() finishes it when a frame with that
 * number returns. The number alone pairs the two, so replies may come in any order.
 */
#include "scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlScheme>

namespace korhost {

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  qint64 id = next_++;
  pending_.insert(id, QPointer<QWebEngineUrlRequestJob>(job));
  QString origin = job->initiator().isEmpty() ? QString(kAppOrigin) : job->initiator().toString();
  channel_.send(QJsonObject{{"t", "get"}, {"id", id}, {"url", job->requestUrl().toString()}, {"origin", origin}});
}

void AppSchemeHandler::answer(const QJsonObject& frame) {
  // A frame without an id becomes -1, which matches nothing because numbering starts at 1.
  qint64 id = frame.value("id").toInteger(-1);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  QPointer<QWebEngineUrlRequestJob> job = it.value();
  pending_.erase(it);
  if (!job) return;  // the page gave the request up
  if (frame.value("status").toInt() != 200) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Parented to the job, the buffer lives as long as the job may read from it.
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromBase64(frame.value("body").toString().toLatin1()));
  body->open(QIODevice::ReadOnly);
  job->reply(frame.value("type").toString().toUtf8(), body);
}

}  // namespace korhost
