// The call window's page in the host: it stays on the application's own
// pages and opens no window, its capture requests are decided by the
// program that started the host, and the command bridge runs over the
// channel: what the page posts goes there, the answers and events that come
// back are handed to the page's receiver.
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QStringList>
#include <QWebChannel>
#include <QWebEnginePage>

#include "channel.hpp"

namespace korhost {

class CallPage;

// The object the page's bridge posts its messages to.
class PageRelay : public QObject {
  Q_OBJECT
 public:
  PageRelay(CallPage& page, Channel& channel) : page_(page), channel_(channel) {}
  Q_INVOKABLE void post(const QString& text);

 private:
  CallPage& page_;
  Channel& channel_;
};

// True when the address is a page of the application's origin.
bool is_app_address(const QUrl& url);

class CallPage : public QWebEnginePage {
 public:
  // `scripts` run in every page before its own, in order; `probe` (tests
  // only) after them. `receiver_body` is the body of the function that hands
  // a call (its string parameters `receiver` and `json`) to the page.
  CallPage(QWebEngineProfile* profile, Channel& channel, const QStringList& scripts, const QString& receiver_body,
           const QString& probe);
  // Loads the page of a window made ready ahead of its call: until `route`,
  // it posts nothing, takes no call and is refused every capture.
  void wait(const QUrl& url);
  bool waiting() const { return waiting_; }
  // Gives the waiting page its window's route (the same document, whose code
  // is loaded already, follows it).
  void route(const QUrl& url);
  // A "call" frame: hands an answer or an event to the page's receiver.
  void deliver(const QJsonObject& frame);
  // A "permission" frame: the decision on a capture request.
  void decide(const QJsonObject& frame);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  void add_script(const QString& name, const QString& source);
  void on_permission(const QUrl& origin, Feature feature);
  void follow_route(const QUrl& url);

  Channel& channel_;
  PageRelay relay_;
  QString receiver_body_;
  QWebChannel web_channel_;
  QMap<qint64, QPair<QUrl, Feature>> asked_;
  qint64 next_ask_ = 1;
  bool waiting_ = false;
  bool loaded_ = false;  // the waiting page's document is in place
  bool routed_ = false;  // the page has its route and has not followed it yet
  QUrl pending_route_;   // the route given while the waiting page still loads
};

}  // namespace korhost
