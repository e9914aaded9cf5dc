// korvale-call-host: shows the call window of Korvale on an embedded
// Chromium (Qt WebEngine) for a program whose own web view has no WebRTC.
// It takes no arguments and has no command of its own: everything comes over
// the private channel it inherits (see the program's shell/call_host.hpp),
// and it ends when the channel does.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <QApplication>
#include <QJsonArray>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "channel.hpp"
#include "page.hpp"
#include "scheme.hpp"
#include "window.hpp"

namespace {

using namespace korhost;

struct Host {
  QWebEngineProfile* profile = nullptr;
  std::unique_ptr<AppSchemeHandler> scheme;
  std::unique_ptr<CallPage> page;
  std::unique_ptr<CallWindow> window;
};

void open_window(Host& host, Channel& channel, const QJsonObject& start) {
  if (host.window) return;
  // Nothing the page stores outlives the call: an off-the-record profile.
  host.profile = new QWebEngineProfile(qApp);
  host.scheme = std::make_unique<AppSchemeHandler>(channel);
  host.profile->installUrlSchemeHandler(kAppScheme, host.scheme.get());
  QStringList scripts;
  for (const auto& s : start.value("scripts").toArray()) scripts << s.toString();
  host.page = std::make_unique<CallPage>(host.profile, channel, scripts, start.value("receiver").toString(),
                                         start.value("probe").toString());
  host.window = std::make_unique<CallWindow>(channel);
  host.window->setPage(host.page.get());
  host.window->setWindowTitle(start.value("title").toString());
  host.window->resize(start.value("width").toInt(1024), start.value("height").toInt(680));
  host.window->setMinimumSize(start.value("min_width").toInt(0), start.value("min_height").toInt(0));
  QUrl url(start.value("url").toString());
  if (!is_app_address(url)) url = QUrl(QString(kAppOrigin) + "/index.html");
  host.page->load(url);
  host.window->show();
}

void on_frame(Host& host, Channel& channel, const QJsonObject& frame) {
  const QString kind = frame.value("t").toString();
  if (kind == "start") return open_window(host, channel, frame);
  if (!host.window) return;
  if (kind == "asset") {
    host.scheme->answer(frame);
  } else if (kind == "call") {
    host.page->deliver(frame);
  } else if (kind == "permission") {
    host.page->decide(frame);
  } else if (kind == "show") {
    if (host.window->isMinimized()) host.window->showNormal();
    host.window->show();
    host.window->raise();
    host.window->activateWindow();
  } else if (kind == "fullscreen") {
    if (frame.value("on").toBool()) host.window->showFullScreen();
    else host.window->showNormal();
  } else if (kind == "snapshot") {
    // Test hook: a picture of the window, then the answer either way.
    host.window->grab().save(frame.value("path").toString(), "PNG");
    channel.send(QJsonObject{{"t", "snapshot"}});
  } else if (kind == "close") {
    host.window->allow_close();
    host.window->close();
    QApplication::quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the program that started it, even when that one is killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Chromium cannot sandbox its processes for root; anyone else keeps the
  // sandbox (the environment can still turn it off, as Qt documents).
  if (geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) {
    std::fprintf(stderr, "korvale-call-host: running as root, without Chromium's sandbox\n");
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }
  register_app_scheme();
  QApplication::setApplicationName("korvale-call-host");
  QApplication app(argc, argv);
  Host host;
  Channel* channel_ptr = nullptr;
  Channel channel([&](const QJsonObject& frame) { on_frame(host, *channel_ptr, frame); },
                  [] { QApplication::quit(); });
  channel_ptr = &channel;
  if (!channel.open()) {
    std::fprintf(stderr, "korvale-call-host: started by Korvale only (no channel on descriptor 3)\n");
    return 2;
  }
  int code = app.exec();
  // The window and its page go before the profile they belong to.
  host.window.reset();
  host.page.reset();
  return code;
}
