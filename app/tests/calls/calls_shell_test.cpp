// The ring (tone, file, generations, player), the incoming and call windows
// through a headless shell, the pump's handling of call notices, and the
// call commands that need no server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include "../dispatch/harness.hpp"
#include "messaging/messenger_start.hpp"
#include "state/prefs.hpp"
#include "messaging/ring.hpp"
#include "shell/windows.hpp"

using namespace kor;
using namespace kor::test;
using namespace std::chrono_literals;
namespace ring = kor::lib::ring;

namespace {

// Waits until `label` was closed `times` times in all: the hang-up closes
// the call window a few seconds later on a thread of its own.
void wait_for_closes(FakeShell& shell, const std::string& label, size_t times) {
  for (int i = 0; i < 300 && shell.times_closed(label) < times; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(shell.times_closed(label), times) << label << " was not closed in 30 s";
}

// Whether this process has no child left, waiting up to 30 s: the ring's
// player ends and reaps its runs.
bool no_child_left() {
  for (int i = 0; i < 600; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Rings of these tests time out quickly and play with the stand-in player,
// their file in a folder of the test.
struct QuickRing {
  std::filesystem::path dir = fresh_dir("ring");
  explicit QuickRing(std::chrono::milliseconds timeout = 600ms) { last(timeout); }
  // The rings started from now on time out after `timeout`.
  void last(std::chrono::milliseconds timeout) {
    ring::Settings s;
    s.timeout = timeout;
    s.poll = 20ms;
    s.folder = dir;
    ring::configure(s);
  }
  ~QuickRing() {
    ring::stop();
    ring::configure({});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

messenger::CallNotice incoming(const std::string& conversation, const std::string& kind) {
  messenger::CallNotice n;
  n.incoming = true;
  n.conversation = conversation;
  n.call_id = "k1";
  n.from = "Bob & Co";
  n.kind = kind;
  n.title = kind == "direct" ? "Bob & Co" : "team";
  return n;
}

std::vector<std::string> labels(const std::vector<lib::WindowSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.label);
  return out;
}

}  // namespace

TEST(Ring, TheToneIsAThreeSecondWav) {
  Bytes wav = ring::tone_wav();
  ASSERT_EQ(wav.size(), 132344u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(wav[4] | wav[5] << 8 | wav[6] << 16 | wav[7] << 24, 132336);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  int peak = 0;
  for (size_t i = 44; i < wav.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(wav[i] | wav[i + 1] << 8))));
  EXPECT_EQ(peak, 10485);
}

TEST(Ring, StartStopAndTimeoutKeepToTheirGeneration) {
  QuickRing quick(600ms);
  std::uint64_t g0 = ring::generation();
  EXPECT_FALSE(ring::stop());  // no ring: no new generation
  EXPECT_EQ(ring::generation(), g0);

  std::atomic<int> stopped = 0;  // counted on the ring's own thread
  ASSERT_TRUE(ring::start([&] { ++stopped; }));
  EXPECT_FALSE(ring::start());  // one ring at a time
  EXPECT_EQ(ring::generation(), g0 + 1);
  EXPECT_TRUE(ring::stop());
  EXPECT_EQ(stopped.load(), 1);
  // The second ring ends only when stopped, so that it is still on when the
  // first ring's timeout passes (at 600 ms) and that timeout leaves it be.
  quick.last(60s);
  ASSERT_TRUE(ring::start([&] { ++stopped; }));
  EXPECT_EQ(ring::generation(), g0 + 3);
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(ring::ringing());
  EXPECT_EQ(stopped.load(), 1);
  EXPECT_TRUE(ring::stop());
  EXPECT_EQ(stopped.load(), 2);
  // A ring left alone times out at its own 600 ms (its stop is told just
  // after it stops ringing).
  quick.last(600ms);
  ASSERT_TRUE(ring::start([&] { ++stopped; }));
  for (int i = 0; i < 1500 && (ring::ringing() || stopped < 3); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ring::ringing());
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(ring::generation(), g0 + 6);
}

TEST(Ring, ThePlayerRepeatsUntilTheRingStops) {
  QuickRing quick;
  // A player that leaves a mark for each run and ends at once.
  std::filesystem::path marks = quick.dir / "runs";
  std::filesystem::path player = quick.dir / "player.sh";
  {
    std::ofstream(player) << "#!/bin/sh\necho \"$1\" >> '" << marks.string() << "'\n";
  }
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  auto runs = [&] {
    std::ifstream in(marks);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  ring::Settings s;
  s.player = player.string();
  s.poll = 20ms;
  s.timeout = 60s;  // the ring goes on until stopped
  s.folder = quick.dir;
  ring::configure(s);
  ASSERT_TRUE(ring::start());
  for (int i = 0; i < 600 && runs().size() < 3; ++i) std::this_thread::sleep_for(50ms);
  ring::stop();
  // The run under way when the ring stopped is ended within a poll.
  ASSERT_TRUE(no_child_left());
  const std::vector<std::string> done = runs();
  ASSERT_GE(done.size(), 3u);
  EXPECT_EQ(done[0], (quick.dir / "korvale-ring.wav").string());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(runs().size(), done.size());  // nothing plays once stopped
}

TEST(Ring, TheFileStaysInAPrivateFolderAndFollowsNoLink) {
  auto dir = fresh_dir("runtime");
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  EXPECT_EQ(ring::private_folder(), dir);
  // A runtime folder others may enter is not used.
  ::chmod(dir.c_str(), 0755);
  auto fallback = ring::private_folder();
  ASSERT_TRUE(fallback);
  EXPECT_NE(*fallback, dir);
  EXPECT_EQ(fallback->filename(), "korvale-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");

  // A link planted at the file's name is not followed.
  ::chmod(dir.c_str(), 0700);
  std::filesystem::path target = dir / "victim";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, dir / "korvale-ring.wav");
  EXPECT_FALSE(ring::write_ring_file(dir, Bytes{1, 2, 3}));
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove(dir / "korvale-ring.wav");
  auto written = ring::write_ring_file(dir, ring::tone_wav());
  ASSERT_TRUE(written);
  EXPECT_EQ(std::filesystem::file_size(*written), 132344u);
  std::filesystem::remove_all(dir);
}

TEST(CallWindows, RoutesAreEncodedAndWindowsShapedAsAsked) {
  EXPECT_EQ(lib::fragment_encode("Bob & Co-1.x_~"), "Bob%20%26%20Co%2D1%2Ex%5F%7E");
  EXPECT_EQ(lib::fragment_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(lib::fragment_encode(""), "");

  Harness h;
  h.shell.display = lib::Display{0, 0, 3840, 2160, 2.0};
  lib::open_incoming_window(h.app, "c1", "Bob & Co", "direct", "Bob & Co", true);
  ASSERT_EQ(h.shell.opened.size(), 1u);
  const lib::WindowSpec& in = h.shell.opened[0];
  EXPECT_EQ(in.route, "index.html#incoming&c=c1&f=Bob%20%26%20Co&k=direct&t=Bob%20%26%20Co");
  EXPECT_EQ(in.title, "Appel entrant");
  EXPECT_EQ(in.width, 380);
  EXPECT_EQ(in.height, 200);
  EXPECT_FALSE(in.decorated);
  EXPECT_FALSE(in.resizable);
  EXPECT_TRUE(in.always_on_top);
  EXPECT_TRUE(in.shown_by_page);
  EXPECT_EQ(in.position, (std::pair{1920 - 380 - 24, 1080 - 200 - 72}));
  // A second incoming call replaces the window.
  lib::open_incoming_window(h.app, "c2", "Carol", "group", "team", false);
  EXPECT_EQ(h.shell.closed, std::vector<std::string>{"incoming"});
  EXPECT_EQ(h.shell.opened.back().title, "Incoming call");

  EXPECT_EQ(lib::open_call_window(h.app, "c1", "", "direct", true), std::nullopt);
  const lib::WindowSpec& call = h.shell.opened.back();
  EXPECT_EQ(call.label, "call");
  EXPECT_EQ(call.route, "index.html#call&c=c1&t=&k=direct&v=1");
  EXPECT_EQ(call.title, "Korvale");
  EXPECT_TRUE(call.content_protected);
  EXPECT_EQ(call.min_width, 480);
  EXPECT_FALSE(h.shell.has_window("incoming"));  // opening a call ends the ring
  EXPECT_EQ(h.core.call.get(), std::optional<std::string>("c1"));
  EXPECT_EQ(lib::open_call_window(h.app, "c2", "Team", "group", false), std::optional<std::string>("call_busy"));
  EXPECT_EQ(lib::open_call_window(h.app, "c1", "Bob", "direct", false), std::nullopt);
  EXPECT_EQ(h.shell.fronted, (std::vector<std::string>{"call", "call"}));

  // Closing by the window's button hangs up; destruction empties Core::call.
  const size_t closes = h.shell.times_closed("call");
  EXPECT_TRUE(lib::on_window_event(h.app, "call", lib::WindowEvent{lib::WindowEventKind::CloseRequested, {}}));
  auto events = h.shell.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().target, "call");
  EXPECT_EQ(events.back().name, "call-hangup");
  h.shell.close_window("call");
  lib::on_window_event(h.app, "call", lib::WindowEvent{lib::WindowEventKind::Destroyed, {}});
  EXPECT_EQ(h.core.call.get(), std::nullopt);

  h.shell.open_error = "no display";
  EXPECT_EQ(lib::open_call_window(h.app, "c3", "x", "direct", false), std::optional<std::string>("call_window_failed"));
  wait_for_closes(h.shell, "call", closes + 2);  // the hang-up's delayed close ends before the shell goes
}

// While nothing rings, the incoming window waits loaded and hidden, of the
// theme's colour; a call only gives it its route. A ring that stops leaves
// a window in waiting alone and ends the one that rang; a theme changed
// since the window was made ready gets a fresh window.
TEST(CallWindows, TheIncomingWindowWaitsLoadedAndACallOnlyRoutesIt) {
  Harness h;
  lib::prepare_incoming_window(h.app);
  ASSERT_EQ(h.shell.opened.size(), 1u);
  const lib::WindowSpec waiting = h.shell.opened[0];
  EXPECT_EQ(waiting.label, "incoming");
  EXPECT_EQ(waiting.route, "index.html#standby");
  EXPECT_TRUE(waiting.hidden);
  EXPECT_EQ(waiting.background, (std::array<unsigned char, 3>{0x12, 0x14, 0x18}));
  lib::prepare_incoming_window(h.app);  // one is enough
  lib::stop_ringing(h.app);             // nothing rang: it stays
  EXPECT_EQ(h.shell.opened.size(), 1u);
  EXPECT_TRUE(h.shell.has_window("incoming"));

  lib::open_incoming_window(h.app, "c1", "Bob", "direct", "Bob", false);
  EXPECT_EQ(h.shell.opened.size(), 1u);
  ASSERT_EQ(h.shell.routed.size(), 1u);
  EXPECT_EQ(h.shell.routed[0], (std::array<std::string, 3>{"incoming", "index.html#incoming&c=c1&f=Bob&k=direct&t=Bob",
                                                           "Incoming call"}));
  lib::stop_ringing(h.app);
  EXPECT_FALSE(h.shell.has_window("incoming"));

  lib::prepare_incoming_window(h.app);
  ASSERT_EQ(h.shell.opened.size(), 2u);
  lib::Prefs prefs = lib::load_prefs(h.shell);
  prefs.theme = "midnight";
  lib::store_prefs(h.shell, prefs);
  lib::open_incoming_window(h.app, "c2", "Carol", "direct", "Carol", false);
  EXPECT_EQ(h.shell.routed.size(), 1u);
  ASSERT_EQ(h.shell.opened.size(), 3u);
  EXPECT_EQ(h.shell.opened[2].route, "index.html#incoming&c=c2&f=Carol&k=direct&t=Carol");
  EXPECT_EQ(h.shell.opened[2].background, (std::array<unsigned char, 3>{0x15, 0x1D, 0x2C}));
  lib::drop_incoming_window(h.app);  // only a window in waiting goes at sign-out
  EXPECT_TRUE(h.shell.has_window("incoming"));
}

TEST(CallNotices, AnIncomingDirectCallRingsAndFillsTheRingingSlot) {
  QuickRing quick(10s);
  Harness h;
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  EXPECT_TRUE(ring::ringing());
  auto ringing = h.ok_of("call_ringing");
  EXPECT_EQ(ringing, (lib::Json{{"conversation", "c1"}, {"from", "Bob & Co"}, {"kind", "direct"}, {"title", "Bob & Co"}}));
  EXPECT_EQ(labels(h.shell.opened), std::vector<std::string>{"incoming"});
  EXPECT_EQ(h.shell.notifications, std::vector<std::string>{"Incoming call|Bob &amp; Co is calling you"});

  // Another conversation's call ending leaves this ring alone; its own stops it.
  messenger::CallNotice ended{false, "c9", "k9", "", "", ""};
  lib::handle_call_notice(h.app, ended);
  EXPECT_TRUE(ring::ringing());
  ended.conversation = "c1";
  lib::handle_call_notice(h.app, ended);
  EXPECT_FALSE(ring::ringing());
  EXPECT_EQ(h.ok_of("call_ringing"), lib::Json(nullptr));
  EXPECT_FALSE(h.shell.has_window("incoming"));

  // The ring's own timeout empties the slot too (a timeout long enough for
  // the slot to be seen filled first on a loaded machine).
  quick.last(2s);
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  EXPECT_NE(h.ok_of("call_ringing"), lib::Json(nullptr));
  for (int i = 0; i < 1500 && ring::ringing(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.ok_of("call_ringing"), lib::Json(nullptr));
  EXPECT_TRUE(h.shell.has_window("incoming"));  // the window stays until dismissed
  h.ok_of("call_ring_stop");
  EXPECT_FALSE(h.shell.has_window("incoming"));
}

TEST(CallNotices, GroupCallsAndDoNotDisturbOpenTheWindowWithoutRinging) {
  QuickRing quick(10s);
  Harness h;
  lib::handle_call_notice(h.app, incoming("c2", "group"));
  EXPECT_FALSE(ring::ringing());
  EXPECT_EQ(h.shell.notifications, std::vector<std::string>{"Incoming call|Bob &amp; Co started a call in #team"});
  h.core.dnd.store(true);
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  EXPECT_FALSE(ring::ringing());
  EXPECT_EQ(h.shell.notifications.size(), 1u);
  EXPECT_EQ(labels(h.shell.opened), (std::vector<std::string>{"incoming", "incoming"}));
  EXPECT_EQ(h.ok_of("call_ringing"), lib::Json(nullptr));
}

messenger::CallNotice ended(const std::string& conversation, const std::string& call_id, bool missed) {
  return messenger::CallNotice{false, conversation, call_id, "Bob & Co", "direct", "Bob & Co", false, missed};
}

size_t count_starting(const std::vector<std::string>& texts, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

// A server announcing call after call in one conversation, each ringing out
// unanswered, rings, notifies and opens the window three times in two
// minutes; the calls it held back are told as missed, three of them; other
// conversations and the names in the notice keep to their own limits.
TEST(CallNotices, CallAfterCallInOneConversationStopsRinging) {
  QuickRing quick(10s);
  Harness h;
  for (int i = 0; i < 10; ++i) {
    auto call = incoming("c1", "direct");
    call.call_id = "k" + std::to_string(i);
    lib::handle_call_notice(h.app, call);
    lib::handle_call_notice(h.app, ended("c1", call.call_id, true));
  }
  EXPECT_EQ(count_starting(h.shell.notifications, "Incoming call|"), 3u);
  EXPECT_EQ(count_starting(h.shell.notifications, "Bob & Co|Missed call from Bob &amp; Co"), 6u);
  EXPECT_EQ(labels(h.shell.opened).size(), 3u);
  auto other = incoming("c2", "group");
  other.from = std::string(5000, 'b');
  other.title = "<img src='x'>";
  const size_t before = h.shell.notifications.size();
  lib::handle_call_notice(h.app, other);
  ASSERT_EQ(h.shell.notifications.size(), before + 1);
  EXPECT_EQ(h.shell.notifications.back(),
            "Incoming call|" + std::string(64, 'b') + "\xE2\x80\xA6 started a call in #&lt;img src=&apos;x&apos;&gt;");
}

// Only calls that rang and were not taken on this device count: someone who
// calls back after answered or declined calls always rings; after three
// missed calls the next one is held back and told when it ends (a few per
// window), until two minutes have passed since the last one.
TEST(RingLimit, OnlyCallsThatRangOutUnansweredCount) {
  const std::int64_t t0 = 1000;
  const size_t n = lib::RingLimit::kRingsPerWindow;
  lib::RingLimit limit;
  int id = 0;
  auto next = [&] { return "k" + std::to_string(id++); };
  for (size_t i = 0; i < 2 * n; ++i) {
    std::string k = next();
    EXPECT_TRUE(limit.admit("c", k, t0 + 10));
    if (i % 2) limit.taken("c", k);  // answered here
    else limit.taken("c");           // declined here
    EXPECT_TRUE(limit.ended("c", k, t0 + 20));
  }
  for (size_t i = 0; i < n; ++i) {
    std::string k = next();
    EXPECT_TRUE(limit.admit("c", k, t0 + 100));
    EXPECT_TRUE(limit.ended("c", k, t0 + 200));
  }
  EXPECT_TRUE(limit.admit("d", next(), t0 + 300));
  for (size_t i = 0; i < n + 2; ++i) {
    std::string k = next();
    EXPECT_FALSE(limit.admit("c", k, t0 + 300)) << i;
    EXPECT_EQ(limit.ended("c", k, t0 + 400), i < n) << i;
  }
  // A held-back call taken here is no missed call.
  std::string k = next();
  EXPECT_FALSE(limit.admit("c", k, t0 + 500));
  limit.taken("c", k);
  EXPECT_TRUE(limit.ended("c", k, t0 + 600));
  EXPECT_FALSE(limit.admit("c", next(), t0 + 400 + lib::RingLimit::kWindowMs - 1));
  EXPECT_TRUE(limit.admit("c", next(), t0 + 400 + lib::RingLimit::kWindowMs));
  // An end the program never saw the start of is told.
  EXPECT_TRUE(limit.ended("e", "unknown", t0));
}

// A server that rings in a loop gets three rings a window whatever it says
// of its calls: that it never ends them, that another device of the user
// took each of them, or that it announces the same call again.
TEST(RingLimit, AServerRingingInALoopGetsThreeRingsWhateverItSays) {
  const size_t n = lib::RingLimit::kRingsPerWindow;
  struct Case {
    const char* name;
    bool end_each;
    bool elsewhere;
  };
  for (const Case& c : {Case{"never ended", false, false}, Case{"taken elsewhere, then ended", true, true},
                        Case{"taken elsewhere, never ended", false, true}}) {
    lib::RingLimit limit;
    size_t rang = 0;
    for (int i = 0; i < 12; ++i) {
      const std::string k = "k" + std::to_string(i);
      if (limit.admit("c", k, 1000 + i)) ++rang;
      if (c.elsewhere) limit.taken_elsewhere("c", k);
      if (c.end_each) limit.ended("c", k, 1000 + i);
    }
    EXPECT_EQ(rang, n) << c.name;
    EXPECT_TRUE(limit.admit("c", "later", 1012 + lib::RingLimit::kWindowMs)) << c.name;
  }
  // A ringing call announced again neither rings twice nor counts twice;
  // one held back stays held back.
  lib::RingLimit limit;
  EXPECT_TRUE(limit.admit("c", "a", 10));
  EXPECT_TRUE(limit.admit("c", "a", 11));
  EXPECT_TRUE(limit.admit("c", "b", 12));
  EXPECT_TRUE(limit.admit("c", "d", 13));
  EXPECT_FALSE(limit.admit("c", "e", 14));
  EXPECT_FALSE(limit.admit("c", "e", 15));
  // Taking a ringing call here frees its place at once.
  limit.taken("c", "a");
  EXPECT_TRUE(limit.admit("c", "f", 16));
}

// The own user answers on another device: the ring stops at once, the
// window says so and closes a moment later, the end of the call is no
// missed call; such news of another conversation's call leaves this one.
TEST(CallNotices, AnsweredElsewhereEndsTheRingAndTheWindowHere) {
  QuickRing quick(10s);
  Harness h;
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  ASSERT_TRUE(ring::ringing());
  messenger::CallNotice taken{false, "c9", "k9", "Bob & Co", "direct", "Bob & Co", true, false};
  lib::handle_call_notice(h.app, taken);
  EXPECT_TRUE(ring::ringing());
  taken.conversation = "c1";
  taken.call_id = "k1";
  EXPECT_EQ(taken.to_json().dump(), R"({"type":"answered","conversation":"c1","call_id":"k1"})");
  const auto at = std::chrono::steady_clock::now();
  lib::handle_call_notice(h.app, taken);
  EXPECT_FALSE(ring::ringing());
  EXPECT_EQ(h.ok_of("call_ringing"), lib::Json(nullptr));
  EXPECT_TRUE(h.shell.prepared().empty());
  EXPECT_TRUE(h.shell.has_window("incoming"));
  wait_for_closes(h.shell, "incoming", 1);
  EXPECT_GE(std::chrono::steady_clock::now() - at, lib::kAnsweredElsewhereShown - 100ms);
  lib::handle_call_notice(h.app, ended("c1", "k1", false));
  EXPECT_EQ(count_starting(h.shell.notifications, "Bob & Co|Missed"), 0u);
  // Only the server says another device took a call, so such calls count
  // here: the fourth within the window no longer rings this device (the
  // device that answers rings on), and is told as no missed call.
  for (int i = 2; i < 6; ++i) {
    auto call = incoming("c1", "direct");
    call.call_id = "k" + std::to_string(i);
    lib::handle_call_notice(h.app, call);
    EXPECT_EQ(ring::ringing(), i < 4) << i;
    taken.call_id = call.call_id;
    lib::handle_call_notice(h.app, taken);
    lib::handle_call_notice(h.app, ended("c1", call.call_id, false));
  }
  EXPECT_EQ(count_starting(h.shell.notifications, "Bob & Co|Missed"), 0u);
  // The delayed closes are over before the shell goes.
  std::this_thread::sleep_for(lib::kAnsweredElsewhereShown + 300ms);
}

TEST(CallCommands, AcceptDeclineAndOpenDriveTheRingAndTheWindows) {
  QuickRing quick(10s);
  Harness h;
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  // Declining while not connected still stops the ring and closes "incoming".
  EXPECT_EQ(h.error_of("call_decline", lib::Json{{"conversation", "c1"}}), "not_connected");
  EXPECT_FALSE(ring::ringing());
  EXPECT_FALSE(h.shell.has_window("incoming"));

  std::filesystem::create_directories(h.shell.data_dir() / "profile");
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  h.shell.take_events();
  EXPECT_EQ(h.ok_of("call_accept", lib::Json{{"conversation", "c1"}, {"title", "Bob"}, {"kind", "direct"}}), lib::Json(nullptr));
  EXPECT_FALSE(ring::ringing());
  EXPECT_TRUE(h.shell.has_window("call"));
  EXPECT_EQ(h.shell.opened.back().route, "index.html#call&c=c1&t=Bob&k=direct&v=0");
  auto events = h.shell.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "call-accept");
  EXPECT_EQ(events[0].payload, "c1");
  // Accepting the same call again only brings its window forward.
  EXPECT_EQ(h.ok_of("call_accept", lib::Json{{"conversation", "c1"}, {"title", "Bob"}, {"kind", "direct"}}), lib::Json(nullptr));
  EXPECT_EQ(h.shell.fronted.back(), "call");
  EXPECT_EQ(h.error_of("call_open", lib::Json{{"conversation", "c2"}, {"title", "T"}, {"kind", "group"}, {"video", true}}),
            "call_busy");
  std::ifstream log(h.shell.data_dir() / "profile" / "call.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find("accept: c1"), std::string::npos);

  const size_t closes = h.shell.times_closed("call");
  EXPECT_EQ(h.ok_of("call_hangup"), lib::Json(nullptr));
  wait_for_closes(h.shell, "call", closes + 1);
  EXPECT_FALSE(h.shell.has_window("call"));
  EXPECT_EQ(h.error_of("call_ice"), "not_connected");
  EXPECT_EQ(h.error_of("call_key", lib::Json{{"conversation", "c1"}}), "not_signed_in");
}

TEST(CallWindows, TheCallWindowMadeReadyWhileItRingsEndsWithTheRingUnlessAnswered) {
  // Each way a ring ends unanswered ends the call window made ready for it.
  const std::vector<std::pair<std::string, std::function<void(Harness&)>>> endings = {
      {"declined", [](Harness& h) { h.error_of("call_decline", lib::Json{{"conversation", "c1"}}); }},
      {"dismissed", [](Harness& h) { h.ok_of("call_ring_stop"); }},
      {"the caller gave up",
       [](Harness& h) { lib::handle_call_notice(h.app, messenger::CallNotice{false, "c1", "k1", "", "", ""}); }},
  };
  for (const auto& [name, end] : endings) {
    QuickRing quick(10s);
    Harness h;
    lib::handle_call_notice(h.app, incoming("c1", "direct"));
    // Missed: it lasts no longer than the ring would.
    auto prepared = h.shell.prepared();
    EXPECT_EQ(prepared.size(), 1u) << name;
    EXPECT_EQ(prepared["call"], ring::Settings{}.timeout) << name;
    end(h);
    EXPECT_TRUE(h.shell.prepared().empty()) << name;
    EXPECT_FALSE(h.shell.has_window("call")) << name;
  }

  // An answer opens the window made ready; a ring during a call makes none.
  QuickRing quick(10s);
  Harness h;
  std::filesystem::create_directories(h.shell.data_dir() / "profile");
  lib::handle_call_notice(h.app, incoming("c1", "direct"));
  h.ok_of("call_accept", lib::Json{{"conversation", "c1"}, {"title", "Bob"}, {"kind", "direct"}});
  EXPECT_TRUE(h.shell.has_window("call"));
  EXPECT_TRUE(h.shell.prepared().empty());
  lib::handle_call_notice(h.app, incoming("c2", "group"));
  EXPECT_TRUE(h.shell.prepared().empty());
}

// The ring's notification goes whichever way the call stops ringing here:
// declined, answered, ended, answered on another device.
TEST(CallNotices, RingNotificationWithdrawnWheneverTheRingStops) {
  QuickRing quick(10s);
  Harness h;
  std::filesystem::create_directories(h.shell.data_dir() / "profile");
  struct Case {
    const char* conversation;
    std::function<void(const std::string&)> stop;
  };
  const std::vector<Case> cases = {
      {"c-declined", [&](const std::string& c) { h.error_of("call_decline", lib::Json{{"conversation", c}}); }},
      {"c-answered",
       [&](const std::string& c) {
         h.ok_of("call_accept", lib::Json{{"conversation", c}, {"title", "Bob"}, {"kind", "direct"}});
       }},
      {"c-ended", [&](const std::string& c) { lib::handle_call_notice(h.app, messenger::CallNotice{false, c, "k1", "", "", ""}); }},
      {"c-elsewhere",
       [&](const std::string& c) {
         messenger::CallNotice taken{false, c, "k1", "", "", ""};
         taken.answered_elsewhere = true;
         lib::handle_call_notice(h.app, taken);
       }},
  };
  for (const auto& c : cases) {
    h.shell.close_window("call");
    h.shell.withdrawn.clear();
    lib::handle_call_notice(h.app, incoming(c.conversation, "direct"));
    ASSERT_EQ(h.shell.notifications.back(), "Incoming call|Bob &amp; Co is calling you") << c.conversation;
    EXPECT_TRUE(h.shell.withdrawn.empty()) << c.conversation;
    c.stop(c.conversation);
    // Withdrawn (a second time is a no-op for the shell).
    EXPECT_FALSE(h.shell.withdrawn.empty()) << c.conversation;
    EXPECT_TRUE(std::all_of(h.shell.withdrawn.begin(), h.shell.withdrawn.end(),
                            [](const std::string& tag) { return tag == lib::kIncomingCallNotice; }))
        << c.conversation;
  }
}
