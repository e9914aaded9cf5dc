/*
 * Checks media_request_allowed against a table of window, locality and requested devices.
 */
#include "shell/media_access.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kor::lib {
namespace {

struct Case {
  std::string window;
  bool local;
  MediaRequest request;
  bool allowed;
};

constexpr MediaRequest kMic{true, false, false};
constexpr MediaRequest kCam{false, true, false};
constexpr MediaRequest kMicCam{true, true, false};
constexpr MediaRequest kScreen{false, false, true};
constexpr MediaRequest kScreenMic{true, false, true};
constexpr MediaRequest kNothing{false, false, false};

TEST(MediaAccess, GrantsByWindowAndKind) {
  // The window must match exactly, so "Call" is refused where "call" passes. "main" gets
  // microphone and camera, but adding a display refuses the whole request, microphone included. A
  // page that is not local is refused whatever its window, and so is a request for nothing.
  const Case cases[] = {
      {"main", true, kMic, true},          {"main", true, kCam, true},
      {"main", true, kMicCam, true},       {"main", true, kScreen, false},
      {"main", true, kScreenMic, false},   {"call", true, kMic, true},
      {"call", true, kCam, true},          {"call", true, kMicCam, true},
      {"call", true, kScreen, true},       {"call", true, kScreenMic, true},
      {"incoming", true, kMic, false},     {"incoming", true, kScreen, false},
      {"admin", true, kCam, false},        {"admin", true, kScreen, false},
      {"", true, kMic, false},             {"Call", true, kScreen, false},
      {"call", false, kMic, false},        {"call", false, kScreen, false},
      {"main", false, kCam, false},        {"call", true, kNothing, false},
  };
  for (const auto& c : cases) {
    // The message prints the row's inputs, because the loop gives every row the same source line.
    EXPECT_EQ(media_request_allowed(c.window, c.local, c.request), c.allowed)
        << "window '" << c.window << "' local " << c.local << " mic " << c.request.microphone << " cam "
        << c.request.camera << " screen " << c.request.display;
  }
}

}  // namespace
}  // namespace kor::lib
