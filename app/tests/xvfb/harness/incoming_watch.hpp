// When each program's incoming-call window shows and goes on a virtual
// display, read with Xlib every few milliseconds: a span per showing, with
// the program's process id (the window's _NET_WM_PID) and wall-clock times
// in milliseconds, comparable with the pages' Date.now().
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kor::windowtest {

inline long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Showing {
  pid_t pid = -1;
  long long shown_ms = -1;
  long long gone_ms = -1;  // -1 while it shows
};

class IncomingWatch {
 public:
  explicit IncomingWatch(const std::string& display) {
    thread_ = std::thread([this, display] { run(display); });
  }
  ~IncomingWatch() {
    over_ = true;
    thread_.join();
  }
  std::vector<Showing> showings() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // The showings of one program.
  std::vector<Showing> of(pid_t pid) const {
    std::vector<Showing> out;
    for (const auto& s : showings())
      if (s.pid == pid) out.push_back(s);
    return out;
  }

 private:
  void run(const std::string& display) {
    // A window that goes while it is read is answered with an error, which
    // Xlib's own handler would turn into an exit of the whole process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay((":" + display).c_str());
    if (!d) return;
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    std::map<Window, size_t> open;  // shown windows: their showing
    while (!over_.load()) {
      std::map<Window, pid_t> now;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          char* name = nullptr;
          if (!XFetchName(d, children[i], &name) || !name) continue;
          const std::string title = name;
          XFree(name);
          if (title != "Incoming call" && title != "Appel entrant") continue;
          XWindowAttributes a{};
          if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
          now[children[i]] = window_pid(d, children[i], pid_atom);
        }
        if (children) XFree(children);
      }
      const long long t = wall_ms();
      std::lock_guard lock(mu_);
      for (auto it = open.begin(); it != open.end();) {
        if (now.count(it->first)) {
          ++it;
          continue;
        }
        done_[it->second].gone_ms = t;
        it = open.erase(it);
      }
      for (const auto& [w, pid] : now)
        if (!open.count(w)) {
          open[w] = done_.size();
          done_.push_back(Showing{pid, t, -1});
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(d);
  }
  static pid_t window_pid(Display* d, Window w, Atom pid_atom) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32)
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  std::atomic<bool> over_{false};
  mutable std::mutex mu_;
  std::vector<Showing> done_;
  std::thread thread_;
};

}  // namespace kor::windowtest
