// korvale-call-host: shows the call window of Korvale on an embedded
// Chromium (Qt WebEngine) for a program whose own web view has no WebRTC.
// It takes no arguments and has no command of its own: everything comes over
// the private channel it inherits (see the program's shell/call_host.hpp),
// and it ends when the channel does.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <QApplication>
#include <QColor>
#include <QJsonArray>
#include <QWebEngineProfile>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "channel.hpp"
#include "graphics.hpp"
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

// The page and its window, hidden: a "prepare" frame makes them while a call
// rings, a "start" frame when none was prepared.
void make_window(Host& host, Channel& channel, const QJsonObject& frame) {
  // Nothing the page stores outlives the call: an off-the-record profile.
  host.profile = new QWebEngineProfile(qApp);
  host.scheme = std::make_unique<AppSchemeHandler>(channel);
  host.profile->installUrlSchemeHandler(kAppScheme, host.scheme.get());
  QStringList scripts;
  for (const auto& s : frame.value("scripts").toArray()) scripts << s.toString();
  host.page = std::make_unique<CallPage>(host.profile, channel, scripts, frame.value("receiver").toString(),
                                         frame.value("probe").toString());
  host.page->setBackgroundColor(QColor(kStageColour));
  host.window = std::make_unique<CallWindow>(channel);
  host.window->setPage(host.page.get());
}

QUrl app_address(const QJsonObject& frame) {
  QUrl url(frame.value("url").toString());
  return is_app_address(url) ? url : QUrl(QString(kAppOrigin) + "/index.html");
}

void prepare_window(Host& host, Channel& channel, const QJsonObject& prepare) {
  if (host.window) return;
  make_window(host, channel, prepare);
  host.page->wait(app_address(prepare));
}

void open_window(Host& host, Channel& channel, const QJsonObject& start) {
  if (host.window && !host.page->waiting()) return;
  if (!host.window) make_window(host, channel, start);
  host.window->setWindowTitle(start.value("title").toString());
  host.window->resize(start.value("width").toInt(1024), start.value("height").toInt(680));
  host.window->setMinimumSize(start.value("min_width").toInt(0), start.value("min_height").toInt(0));
  if (start.value("centred").toBool(true)) host.window->centre();
  if (host.page->waiting()) host.page->route(app_address(start));
  else host.page->load(app_address(start));
  host.window->stage_under_first_frame();
  host.window->show();
}

void on_frame(Host& host, Channel& channel, const QJsonObject& frame) {
  const QString kind = frame.value("t").toString();
  if (kind == "prepare") return prepare_window(host, channel, frame);
  if (kind == "start") return open_window(host, channel, frame);
  if (!host.window) return;
  if (kind == "asset") return host.scheme->answer(frame);
  if (kind == "close") {
    host.window->allow_close();
    host.window->close();
    QApplication::quit();
    return;
  }
  // A window made ready ahead of its call takes nothing else before it starts.
  if (host.page->waiting()) return;
  if (kind == "call") {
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
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the program that started it, even when that one is killed.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Started from a file in memory, it names itself.
  prctl(PR_SET_NAME, "korvale-call-host");
  // Chromium cannot sandbox its processes for root; anyone else keeps the
  // sandbox (the environment can still turn it off, as Qt documents).
  if (geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) {
    std::fprintf(stderr, "korvale-call-host: running as root, without Chromium's sandbox\n");
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  }
  paint_on_cpu_without_gpu();
  register_app_scheme();
  QApplication::setApplicationName("korvale-call-host");
  QApplication app(argc, argv);
  use_stage_palette();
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
