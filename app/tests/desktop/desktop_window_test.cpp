// The program as the desktop sees it, on a virtual display with a session
// bus of its own: closing the main window (the window manager's close
// request) hides it while "keep running" is on and quits otherwise; a later
// start shows the hidden window again; Ctrl+Q quits; "open at login" writes
// an autostart entry that the desktop's reader can start, and removes it
// when turned off.
#include <gtest/gtest.h>

#include "harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gdesktopappinfo.h>
// Last: Xlib's macros (None, Bool, Status...) would rewrite the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace kor::windowtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEntry = "home/.config/autostart/app.korvale.Korvale.desktop";

std::string missing_tools() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"})
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  return "";
}

// Waits for `done` up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// The virtual display seen as a client: the program's main window, whether
// it is shown, and what a window manager and a keyboard would send it.
class Desk {
 public:
  // A window that goes between two requests makes the second fail: an
  // error Xlib's own handler would turn into an exit of the whole test. The
  // request then simply finds nothing.
  explicit Desk(const std::string& display) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    d_ = XOpenDisplay((":" + display).c_str());
  }
  ~Desk() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // The top-level window titled "Korvale" (the main window), or 0.
  ::Window main_window() {
    ::Window root = DefaultRootWindow(d_), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(d_, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d_, children[i], &name) && name) {
        if (std::string(name) == "Korvale") found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }
  bool main_shown() {
    ::Window w = main_window();
    XWindowAttributes a{};
    return w && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // The window manager's close request (the title bar's close button).
  void close_main() {
    ::Window w = main_window();
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XFlush(d_);
  }
  // Ctrl+Q typed into the main window.
  void ctrl_q() {
    XSetInputFocus(d_, main_window(), RevertToParent, CurrentTime);
    KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L), q = XKeysymToKeycode(d_, XK_q);
    XTestFakeKeyEvent(d_, ctrl, True, 0);
    XTestFakeKeyEvent(d_, q, True, 0);
    XTestFakeKeyEvent(d_, q, False, 0);
    XTestFakeKeyEvent(d_, ctrl, False, 0);
    XFlush(d_);
  }

 private:
  Display* d_;
};

struct DesktopRun {
  VirtualDisplay x;
  SessionBus bus;
  Home home{"../desktop/keep_running_probe.js"};
  std::optional<Desk> desk;
  pid_t program = -1;

  explicit DesktopRun(bool keep_running) {
    home.fill("KEEP_RUNNING", keep_running ? "true" : "false");
    if (x.display.empty() || bus.address.empty()) return;
    desk.emplace(x.display);
  }
  ~DesktopRun() {
    if (program <= 0) return;
    // A program the entry started is no group leader: it is ended by itself.
    kill(-program, SIGKILL);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
  }
  std::vector<std::string> env() const { return home.env(x.display, bus.address); }
  std::string log(const std::string& name) const { return slurp(home.dir / (name + ".log")); }
  // Starts the program and waits until its page has set the preferences and
  // its main window shows; the program's id, or -1.
  pid_t start(const std::string& name) {
    pid_t pid = spawn({KORVALE_BIN}, env(), (home.dir / (name + ".log")).string());
    fs::remove(home.dir / "notes.txt");
    bool ready = eventually([&] { return slurp(home.dir / "notes.txt").find("ready\n") != std::string::npos; }, 120s);
    if (ready && eventually([&] { return desk->main_shown(); }, 30s)) return pid;
    stop(pid);
    return -1;
  }
  // Another start, as from a launcher, with `args`: it hands over and ends.
  bool start_again(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{KORVALE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, env(), (home.dir / (name + ".log")).string());
    auto status = wait_status(pid, 60s);
    if (!status) stop(pid);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  bool ended_cleanly(pid_t pid) {
    auto status = wait_status(pid, 30s);
    if (!status) return false;
    if (pid == program) program = -1;
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
};

TEST(Desktop, KeepRunningOnClosingHidesTheWindowAndASecondStartShowsIt) {
  if (auto missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
  DesktopRun r(true);
  ASSERT_TRUE(r.desk && r.desk->open()) << "Xvfb or dbus-daemon did not start";
  r.program = r.start("first");
  ASSERT_GT(r.program, 0) << r.log("first");

  r.desk->close_main();
  EXPECT_TRUE(eventually([&] { return !r.desk->main_shown(); }, 20s)) << "the window stayed on screen";
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(running(r.program)) << "closing the window ended the program: " << r.log("first");
  EXPECT_TRUE(r.desk->main_window()) << "the window was destroyed, not hidden";

  EXPECT_TRUE(r.start_again({}, "second")) << r.log("second");
  EXPECT_TRUE(eventually([&] { return r.desk->main_shown(); }, 20s)) << "a second start left the window hidden";
  EXPECT_TRUE(running(r.program));

  // Ctrl+Q quits, whatever "keep running" says.
  r.desk->ctrl_q();
  EXPECT_TRUE(r.ended_cleanly(r.program)) << "Ctrl+Q did not quit: " << r.log("first");
}

TEST(Desktop, KeepRunningOffClosingQuits) {
  if (auto missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
  DesktopRun r(false);
  ASSERT_TRUE(r.desk && r.desk->open()) << "Xvfb or dbus-daemon did not start";
  r.program = r.start("first");
  ASSERT_GT(r.program, 0) << r.log("first");
  EXPECT_NE(slurp(r.home.dir / "home/.config/app.korvale.Korvale/prefs.json").find("\"minimize_to_tray\": false"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(r.home.dir / kEntry));
  r.desk->close_main();
  EXPECT_TRUE(r.ended_cleanly(r.program)) << "closing the window did not quit: " << r.log("first");
}

// The entry starts the program through the desktop's own reader (GIO), in
// the program's environment; its id comes back through `pid`.
bool launch_entry(const fs::path& entry, const std::vector<std::string>& env, pid_t& pid) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return false;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& e : env) {
    auto eq = e.find('=');
    g_app_launch_context_setenv(context, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str());
  }
  GError* err = nullptr;
  bool ok = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid launched, gpointer out) { *static_cast<pid_t*>(out) = launched; }, &pid, &err);
  if (err) ADD_FAILURE() << err->message;
  g_clear_error(&err);
  g_object_unref(context);
  g_object_unref(info);
  return ok && pid > 0;
}

TEST(Desktop, OpenAtLoginEntryStartsTheProgramAndGoesWhenTurnedOff) {
  if (auto missing = missing_tools(); !missing.empty()) GTEST_SKIP() << missing;
  DesktopRun r(true);
  ASSERT_TRUE(r.desk && r.desk->open()) << "Xvfb or dbus-daemon did not start";
  r.program = r.start("first");
  ASSERT_GT(r.program, 0) << r.log("first");
  const fs::path entry = r.home.dir / kEntry;
  ASSERT_TRUE(fs::exists(entry)) << r.log("first");
  EXPECT_NE(slurp(entry).find(std::string("\nExec=\"") + KORVALE_BIN + "\"\n"), std::string::npos) << slurp(entry);
  r.desk->ctrl_q();
  ASSERT_TRUE(r.ended_cleanly(r.program)) << r.log("first");
  EXPECT_TRUE(fs::exists(entry)) << "quitting removed the entry";

  // As at login: the entry starts the program, which shows its window.
  fs::remove(r.home.dir / "notes.txt");
  pid_t started = -1;
  ASSERT_TRUE(launch_entry(entry, r.env(), started));
  r.program = started;
  EXPECT_TRUE(eventually([&] { return slurp(r.home.dir / "notes.txt").find("ready\n") != std::string::npos; }, 120s));
  EXPECT_TRUE(eventually([&] { return r.desk->main_shown(); }, 30s)) << "the entry started no window";

  // Turned off (by the page, on the link a later start hands over): the entry goes.
  EXPECT_TRUE(r.start_again({"korvale://enroll/kve1.off"}, "third")) << r.log("third");
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 30s)) << "the entry stayed";
  r.desk->ctrl_q();
  EXPECT_TRUE(r.ended_cleanly(r.program));
}

}  // namespace
