// Polling the screen for a first paint (see screen_watch.hpp).
#include "screen_watch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kor::bench {

namespace {

constexpr int kStep = 2;  // every second pixel of every second row

// The tolerance is inclusive and applies to each channel alone: with 2, a red of 10 matches 12 but
// not 13.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace

ScreenWatch::ScreenWatch(const std::string& display) { dpy_ = XOpenDisplay(display.c_str()); }

ScreenWatch::~ScreenWatch() {
  if (dpy_) XCloseDisplay(dpy_);
}

bool ScreenWatch::painted(Rgb background, int min_content) {
  // A display that could not be opened reads as not painted, so wait_painted then runs to its
  // limit.
  if (!dpy_) return false;
  Window root = DefaultRootWindow(dpy_);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy_, root, &attrs);
  // Both passes below read this one capture, so the screen cannot change between them.
  XImage* img = XGetImage(dpy_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!img) return false;
  auto at = [&](int x, int y) {
    unsigned long p = XGetPixel(img, x, y);
    // The shifts expect eight bits a channel with red highest: 0x0a0b0d gives 10, 11 and 13.
    return Rgb{static_cast<int>((p & img->red_mask) >> 16), static_cast<int>((p & img->green_mask) >> 8),
               static_cast<int>(p & img->blue_mask)};
  };
  // The box starts inside out, so the first matching pixel sets all four sides.
  int x0 = attrs.width, y0 = attrs.height, x1 = -1, y1 = -1;
  long bg = 0;
  for (int y = 0; y < attrs.height; y += kStep)
    for (int x = 0; x < attrs.width; x += kStep)
      if (near(at(x, y), background, 2)) {
        ++bg;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  long samples = static_cast<long>(attrs.width / kStep) * (attrs.height / kStep);
  long content = 0;
  // The background must fill a quarter of the samples: 64000 of 256000 on a 1280 by 800 screen.
  // Content is sought only inside the background's box, with a wider tolerance so that slight
  // shades of it do not count.
  if (bg * 4 >= samples)
    for (int y = y0; y <= y1; y += kStep)
      for (int x = x0; x <= x1; x += kStep)
        if (!near(at(x, y), background, 24)) ++content;
  XDestroyImage(img);
  // Each content sample stands for four pixels, so a min_content of 1000 needs 250 samples.
  return bg * 4 >= samples && content * kStep * kStep >= min_content;
}

// The time is checked before each look, so a limit of zero returns false without a capture.
bool ScreenWatch::wait_painted(Rgb background, int min_content, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (painted(background, min_content)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kor::bench
