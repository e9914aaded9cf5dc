// The call window of the real program on a virtual display: opened and
// refused through the commands, hung up and destroyed by the shell.
#include <gtest/gtest.h>

#include <iterator>

#include "harness.hpp"
#include "window_look.hpp"

using namespace kor::windowtest;

TEST(Window, TheCallWindowOpensAndClosesThroughTheCommands) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Home h("calls/call_probe.js");
  fs::path dir = h.dir;
  pid_t app = spawn({KORVALE_BIN}, h.env(x.display, "disabled:"), (dir / "korvale.log").string());
  bool exited = wait_exit(app, 120s);
  if (!exited) stop(app);

  std::string report = slurp(dir / "report.txt");
  EXPECT_TRUE(exited) << "korvale did not finish; log:\n" << slurp(dir / "korvale.log");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << slurp(dir / "korvale.log");
  EXPECT_NE(report.find(R"("opened":null,"busy":"call_busy","again":null,"ringing":null)"), std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("state":"call-state","reopened":"null")"), std::string::npos) << report;
  // What the page may rely on in this web view (reported, not required).
  std::cout << "web view RTCPeerConnection: " << report.substr(report.find("\"webrtc\"")) << "\n";
}

// Debian's web engine has no RTCPeerConnection: the call window runs in the
// call host, whose page has it, and goes as far as a call can go without a
// signed-in account (it says why it cannot connect, not that calls are
// unavailable here). The program runs as installed from the application
// bundle (as an update installs it), with nothing beside it: it carries the
// host itself. Its window shows centred on the screen and dark from its
// first frame, before the page paints.
TEST(Window, TheCallWindowRunsInTheCallHostWhereTheWebViewHasNoWebRTC) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (access(KORVALE_CALL_HOST_BIN, X_OK) != 0) GTEST_SKIP() << "the call host is not built (no Qt 6 WebEngine)";
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Home h("calls/call_open_probe.js");
  h.window_probe("call", "calls/call_page_probe.js");
  fs::path dir = h.dir;
  const fs::path bundle = dir / "Applications/Korvale.app";
  fs::create_directories(bundle.parent_path());
  fs::copy(fs::path(KOR_BINARY_DIR) / "Korvale.app", bundle, fs::copy_options::recursive);
  ASSERT_EQ(std::distance(fs::directory_iterator(bundle / "Contents/MacOS"), fs::directory_iterator()), 1);
  std::atomic<bool> over{false};
  WindowLook look;
  std::thread watch([&] { look = watch_window_look(x.display, "Ada & Bo ", over, 3000ms, 120s); });
  // On the virtual display the frames of Qt Quick's OpenGL scene graph never
  // reach the X window that Xlib reads (it keeps one light colour for the
  // whole run, also long after the page painted), while the program's own
  // picture of the window is right. Qt Quick's software renderer shows the
  // window through X as a person would see it: the same stage colour and
  // page background, read from the first frame.
  std::vector<std::string> env = h.env(x.display, "disabled:");
  env.push_back("QT_QUICK_BACKEND=software");
  pid_t app = spawn({(bundle / "Contents/MacOS/korvale").string()}, env, (dir / "korvale.log").string());
  bool exited = wait_exit(app, 120s);
  if (!exited) stop(app);
  over = true;
  watch.join();

  std::string report = slurp(dir / "report.txt");
  EXPECT_TRUE(exited) << "korvale did not finish; log:\n" << slurp(dir / "korvale.log");
  ASSERT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << slurp(dir / "korvale.log");
  EXPECT_EQ(report.find("Calls are not available on this device"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("webrtc":"function")"), std::string::npos) << report;
  ASSERT_TRUE(look.seen) << "the call window never showed";
  EXPECT_GT(look.samples, 3);
  EXPECT_LE(look_detail::brightness(look.lightest), 0x30u) << std::hex << "a light point: 0x" << look.lightest;
  EXPECT_NEAR(look.x, (look.screen_width - look.width) / 2, 2) << look.width << " wide";
  EXPECT_NEAR(look.y, (look.screen_height - look.height) / 2, 2) << look.height << " high";
  fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
  fs::create_directories(results);
  ASSERT_TRUE(fs::exists(dir / "screenshot.png"));
  fs::copy_file(dir / "screenshot.png", results / "korvale-call-host.png", fs::copy_options::overwrite_existing);
}
