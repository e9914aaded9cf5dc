// Watching a virtual X display for a page's first paint: the moment a large
// area shows the page's background and, inside it, enough other pixels (the
// title and text) to be a screen rather than an empty web view or a spinner.
#pragma once

#include <chrono>
#include <string>

typedef struct _XDisplay Display;

namespace kor::bench {

struct Rgb {
  int r, g, b;
};

class ScreenWatch {
 public:
  explicit ScreenWatch(const std::string& display);  // ":N"
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  bool open() const { return dpy_ != nullptr; }
  // True once the screen shows `background` over at least a quarter of it
  // with at least `min_content` other pixels inside that area.
  bool painted(Rgb background, int min_content);
  // Polls painted() until it holds; false at the limit.
  bool wait_painted(Rgb background, int min_content, std::chrono::milliseconds limit);

 private:
  Display* dpy_ = nullptr;
};

}  // namespace kor::bench
