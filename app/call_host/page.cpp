#include "page.hpp"

#include <utility>

#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "scheme.hpp"

namespace korhost {

namespace {

// What the bridge script expects of the page: `window.webkit.messageHandlers
// .kor.postMessage(text)`. Messages posted before the channel is up wait.
constexpr const char* kMessageHandler = R"JS((function () {
  'use strict';
  if (window.webkit) return;
  var queue = [];
  var send = null;
  new QWebChannel(qt.webChannelTransport, function (channel) {
    var relay = channel.objects.korRelay;
    send = function (text) { relay.post(text); };
    queue.splice(0).forEach(send);
  });
  var kor = Object.freeze({ postMessage: function (text) { text = String(text); if (send) send(text); else queue.push(text); } });
  var handlers = Object.freeze({ kor: kor });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }), writable: false, configurable: false });
})();
)JS";

QString resource_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

void PageRelay::post(const QString& text) {
  if (page_.waiting()) return;
  channel_.send(QJsonObject{{"t", "message"}, {"text", text}, {"local", is_app_address(page_.url())}});
}

bool is_app_address(const QUrl& url) {
  QString text = url.toString();
  QString origin = kAppOrigin;
  return text.size() > origin.size() && text.startsWith(origin) && text[origin.size()] == '/';
}

CallPage::CallPage(QWebEngineProfile* profile, Channel& channel, const QStringList& scripts, const QString& receiver_body,
                   const QString& probe)
    : QWebEnginePage(profile), channel_(channel), relay_(*this, channel), receiver_body_(receiver_body) {
  // The others' voices play as they arrive: the call was answered in another
  // window, so this page has seen no click when they come, and they would
  // otherwise stay silent when they arrive before the microphone is taken.
  settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  web_channel_.registerObject("korRelay", &relay_);
  setWebChannel(&web_channel_, QWebEngineScript::MainWorld);
  add_script("qwebchannel", resource_text(":/qtwebchannel/qwebchannel.js"));
  add_script("message-handler", kMessageHandler);
  for (int i = 0; i < scripts.size(); ++i) add_script("app-" + QString::number(i), scripts[i]);
  if (!probe.isEmpty()) add_script("probe", probe);
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, Feature feature) { on_permission(origin, feature); });
  // A new page: the program forgets the listeners of the old one. Neither
  // the waiting page nor the route it is given later is one.
  connect(this, &QWebEnginePage::loadStarted, this, [this] {
    if (!waiting_ && !routed_) channel_.send(QJsonObject{{"t", "load"}});
  });
  // The waiting page's address was in place: the next change is the route.
  connect(this, &QWebEnginePage::urlChanged, this, [this] { routed_ = false; });
  connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    loaded_ = ok;
    if (pending_route_.isEmpty()) return;
    QUrl url = std::exchange(pending_route_, QUrl());
    // The waiting page did not load: the route loads afresh.
    if (ok) follow_route(url);
    else load(url);
  });
  connect(this, &QWebEnginePage::titleChanged, this,
          [this](const QString& title) { channel_.send(QJsonObject{{"t", "title"}, {"text", title}}); });
}

void CallPage::add_script(const QString& name, const QString& source) {
  QWebEngineScript s;
  s.setName(name);
  s.setSourceCode(source);
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  scripts().insert(s);
}

void CallPage::wait(const QUrl& url) {
  waiting_ = true;
  load(url);
}

void CallPage::route(const QUrl& url) {
  if (!waiting_) return;
  waiting_ = false;
  // A page still loading follows its route once it is in place.
  if (!loaded_) {
    pending_route_ = url;
    return;
  }
  follow_route(url);
}

void CallPage::follow_route(const QUrl& url) {
  QJsonArray args{url.toString()};
  routed_ = true;
  runJavaScript("location.replace(" + QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) + "[0]);",
                QWebEngineScript::ApplicationWorld);
}

void CallPage::deliver(const QJsonObject& frame) {
  if (!is_app_address(url())) return;
  QJsonArray args{frame.value("receiver").toString(), frame.value("json").toString()};
  // The receiver's body, compiled once, takes the call's two strings.
  QString script = "(function (receiver, json) {\n" + receiver_body_ + "\n}).apply(null, " +
                   QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)) + ");";
  runJavaScript(script, QWebEngineScript::MainWorld);
}

bool CallPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // Nothing but the application's own pages fills this window.
  return is_app_address(url);
}

QWebEnginePage* CallPage::createWindow(WebWindowType) { return nullptr; }

void CallPage::on_permission(const QUrl& origin, Feature feature) {
  bool microphone = feature == MediaAudioCapture || feature == MediaAudioVideoCapture;
  bool camera = feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
  bool display = feature == DesktopVideoCapture || feature == DesktopAudioVideoCapture;
  if (feature == DesktopAudioVideoCapture) microphone = true;
  // Qt 6.4's engine captures the screen through X11 only: under Wayland it
  // would show nothing, so the page hears a plain refusal.
  if (display && QGuiApplication::platformName().startsWith("wayland")) {
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
    return;
  }
  if (waiting_ || (!microphone && !camera && !display)) {
    setFeaturePermission(origin, feature, PermissionDeniedByUser);
    return;
  }
  qint64 id = next_ask_++;
  asked_.insert(id, {origin, feature});
  channel_.send(QJsonObject{{"t", "ask"},
                            {"id", id},
                            {"origin", origin.toString(QUrl::RemovePath | QUrl::StripTrailingSlash)},
                            {"microphone", microphone},
                            {"camera", camera},
                            {"display", display}});
}

void CallPage::decide(const QJsonObject& frame) {
  auto it = asked_.find(frame.value("id").toInteger(-1));
  if (it == asked_.end()) return;
  auto [origin, feature] = it.value();
  asked_.erase(it);
  setFeaturePermission(origin, feature, frame.value("allow").toBool() ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace korhost
