// What a window looks like on the virtual display, read with Xlib: where the
// window whose name starts so first shows, and whether any of a few points near its
// edges (background, not content) is light at any moment until a deadline,
// so that a white flash before the page paints is seen.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kor::windowtest {

struct WindowLook {
  bool seen = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the root window
  int screen_width = 0, screen_height = 0;
  unsigned long lightest = 0;  // the lightest point seen, 0xRRGGBB
  unsigned long first = 0;     // the first point read once it showed, 0xRRGGBB
  int samples = 0;
};

namespace look_detail {

// Compared as a beginning: the name's other characters may come in another
// encoding than UTF-8.
inline std::optional<Window> find_named(Display* d, Window w, const std::string& name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    const bool same = std::string(title).rfind(name, 0) == 0;
    XFree(title);
    if (same) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < n && !found; ++i) found = find_named(d, children[i], name);
  if (children) XFree(children);
  return found;
}

inline unsigned long brightness(unsigned long rgb) {
  return std::max({(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff});
}

}  // namespace look_detail

// Watches display `display` for a window whose name starts with `name` until `over` or the
// limit; from its first showing, samples its edge points for `watch_for`.
inline WindowLook watch_window_look(const std::string& display, const std::string& name, const std::atomic<bool>& over,
                                    std::chrono::milliseconds watch_for, std::chrono::seconds limit) {
  WindowLook look;
  // Windows come and go while the tree is walked: a request about one that
  // just went is answered with an error, which Xlib's own handler would
  // turn into an exit of the whole test. The request then simply finds
  // nothing.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay((":" + display).c_str());
  if (!d) return look;
  const Window root = DefaultRootWindow(d);
  look.screen_width = DisplayWidth(d, DefaultScreen(d));
  look.screen_height = DisplayHeight(d, DefaultScreen(d));
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> shown;
  while (!over.load() && std::chrono::steady_clock::now() < until) {
    if (shown && std::chrono::steady_clock::now() > *shown + watch_for) break;
    auto w = look_detail::find_named(d, root, name);
    XWindowAttributes a{};
    if (w && XGetWindowAttributes(d, *w, &a) && a.map_state == IsViewable && a.width > 8 && a.height > 8) {
      if (!shown) {
        shown = std::chrono::steady_clock::now();
        Window child = 0;
        XTranslateCoordinates(d, *w, root, 0, 0, &look.x, &look.y, &child);
        look.seen = true;
        look.width = a.width;
        look.height = a.height;
      }
      for (auto [px, py] : {std::pair{2, 2}, std::pair{a.width - 3, a.height / 2}, std::pair{2, a.height - 3}}) {
        XImage* image = XGetImage(d, *w, px, py, 1, 1, AllPlanes, ZPixmap);
        if (!image) continue;
        unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        if (look.samples++ == 0) look.first = pixel;
        if (look_detail::brightness(pixel) > look_detail::brightness(look.lightest)) look.lightest = pixel;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  XCloseDisplay(d);
  return look;
}

}  // namespace kor::windowtest
