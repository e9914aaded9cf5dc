// Rings with real programs on one virtual display against the test
// organisation server behind wireguard-go, coturn beside it, the call
// host's Chromium with fake devices:
// - a call rings in the incoming window of each of the callee's devices,
//   call after call, and once one device answers, the other's window says
//   so and goes;
// - the incoming window is of the theme's colour from its first frame,
//   never the toolkit's light background.
// How soon is measured by the ring benchmark, not here.
#include <gtest/gtest.h>

#include "ring_trio.hpp"
// Xlib after the server's headers: its macros would change their names.
#include "incoming_watch.hpp"
#include "window_look.hpp"

namespace {
using namespace kor::windowtest;
}  // namespace

// Ada calls Bob twice; each call shows an incoming window on both of his
// devices (the second call's too, after the first one's went), his desk
// answers, and his laptop's window says "Answered on another device" and
// goes.
TEST(RingWindow, RingsAtOnceOnEveryDeviceAndStopsWhereNotAnswered) {
  std::string why;
  if (!can_run_calls(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  constexpr int kCalls = 2;
  RingTrio trio(kCalls);
  std::vector<Showing> showings;
  {
    IncomingWatch watch(x.display);
    ASSERT_TRUE(trio.run(x, 600s)) << trio.what();
    showings = watch.showings();
  }
  for (const RingSide* side : {&trio.caller, &trio.desk, &trio.laptop})
    ASSERT_EQ(side->report().rfind("probe-done OK ", 0), 0u) << trio.what();
  const auto calling = trio.caller.notes("calling ");
  ASSERT_EQ(calling.size(), static_cast<size_t>(kCalls)) << trio.what();
  for (const RingSide* side : {&trio.desk, &trio.laptop}) {
    std::vector<Showing> mine;
    for (const auto& s : showings)
      if (s.pid == side->pid) mine.push_back(s);
    ASSERT_EQ(mine.size(), static_cast<size_t>(kCalls)) << trio.what();
    for (int i = 0; i < kCalls; ++i) {
      // Each window showed after its call started, and went.
      EXPECT_GE(mine[i].shown_ms, note_time(calling[i]));
      EXPECT_GE(mine[i].gone_ms, mine[i].shown_ms);
    }
  }
  EXPECT_EQ(trio.desk.call_log_times(" accept: ").size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(trio.laptop.notes("answered-elsewhere ").size(), static_cast<size_t>(kCalls)) << trio.what();
  // The laptop tells of the answered calls, not of missed ones.
  EXPECT_NE(trio.laptop.report().find(R"("lines":["Call · )"), std::string::npos) << trio.laptop.report();
}

// Bob's theme is "midnight": his incoming window shows its surface colour
// (#151D2C) from the first point read once it is on the screen, and no
// light point at any time.
TEST(RingWindow, IncomingNeverWhiteFromItsFirstFrame) {
  std::string why;
  if (!can_run_calls(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  ApprovingOrg org;
  std::string secret = org.with_state([](kor::orgserver::State& st) {
    st.messaging.relay_two_party_calls = true;
    return st.messaging.turn_secret;
  });
  kor::testnet::TurnRelay turn(org.org.net, secret);
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");
  RingSide caller(true, ada, "Bob Marley", -1, -1, 1);
  RingSide callee(false, bob, "Ada Lovelace", 2000, 2000, 1);
  const fs::path config = callee.home.dir / "home/.config/app.korvale.Korvale";
  fs::create_directories(config);
  std::ofstream(config / "prefs.json") << R"({"theme":"midnight"})";

  std::atomic<bool> over{false};
  WindowLook look;
  std::thread watch([&] { look = watch_window_look(x.display, "Incoming call", over, 1500ms, 600s); });
  callee.start(x);
  caller.start(x);
  std::thread available = org.mark_available_when_grouped(bob.id, over);
  caller.wait(400s);
  callee.wait(120s);
  over = true;
  available.join();
  watch.join();

  for (const RingSide* side : {&caller, &callee})
    ASSERT_EQ(side->report().rfind("probe-done OK ", 0), 0u) << caller.what() << callee.what();
  ASSERT_TRUE(look.seen) << "the incoming window never showed";
  EXPECT_GT(look.samples, 3);
  auto near = [](unsigned long rgb, unsigned long want) {
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>((rgb >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 3) return false;
    return true;
  };
  EXPECT_TRUE(near(look.first, 0x151D2C)) << std::hex << "first point 0x" << look.first;
  EXPECT_LE(look_detail::brightness(look.lightest), 0x40u) << std::hex << "a light point: 0x" << look.lightest;
}
