// Calls as people meet them, with real programs on one virtual display
// against the test organisation server behind wireguard-go, coturn beside
// it, the call host's Chromium with fake devices, and a session bus per
// program watched by a stand-in notification service:
// - one person on two devices answers on one: the other stops ringing and
//   its incoming window goes within a pass, with no missed call there;
// - a call nobody answers rings out on the caller's side after the ring
//   length, both conversations say so, and the callee is told once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "call_pair.hpp"
#include "notification_service.hpp"
#include "ring_trio.hpp"
// Xlib after the server's headers: its macros would change their names.
#include "incoming_watch.hpp"

namespace {

using namespace kor::windowtest;

bool can_run(std::string& why) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) why = "Xvfb is not installed";
  else if (access("/usr/bin/dbus-daemon", X_OK) != 0) why = "dbus-daemon is not installed";
  else if (access("/usr/bin/xwininfo", X_OK) != 0) why = "xwininfo is not installed";
  else if (!kor::testnet::have_root()) why = kor::testnet::kNeedRoot;
  else if (!kor::testnet::have_turnserver()) why = "coturn is not installed";
  else if (access(KORVALE_CALL_HOST_BIN, X_OK) != 0) why = "the call host is not built (no Qt 6 WebEngine)";
  return why.empty();
}

// How many windows of the display carry the title.
int windows_titled(const VirtualDisplay& x, const std::string& title) {
  const std::string command = "/usr/bin/xwininfo -display :" + x.display + " -root -tree 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return -1;
  int count = 0;
  const std::string quoted = "\"" + title + "\"";
  for (auto at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at + 1)) ++count;
  return count;
}

// Whether a window with the title is mapped and viewable on the display.
bool window_viewable(const VirtualDisplay& x, const std::string& title) {
  const std::string command = "/usr/bin/xwininfo -display :" + x.display + " -name '" + title + "' 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out.find("Map State: IsViewable") != std::string::npos;
}

// The wall-clock times of the call-log lines that contain `what`.
std::vector<long long> call_log_times(const CallSide& side, const std::string& what) {
  std::vector<long long> out;
  std::istringstream log(slurp(side.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find(what) != std::string::npos) out.push_back(std::stoll(line.substr(0, line.find(' '))));
  return out;
}

size_t count_starting(const std::vector<std::string>& texts, const std::string& prefix) {
  size_t n = 0;
  for (const auto& t : texts) n += t.rfind(prefix, 0) == 0;
  return n;
}

// One program with its own session bus and notification service. Its incoming
// window answers after `answer_after_ms` (-1: never), its page's thread held
// `busy_ms` first; its call window hangs up after `hang_up_after_ms` (-1:
// never).
struct Person {
  CallSide side;
  SessionBus bus;
  std::unique_ptr<NotificationService> notices;

  Person(bool caller, const Account& me, const std::string& peer, int answer_after_ms, int hang_up_after_ms,
         int busy_ms = 0, int calls = 1)
      : side(caller, me, peer, CallOptions{}) {
    auto source = [](const std::string& name) {
      return slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/ringing" / name);
    };
    std::string main = slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb/harness/probe_lib.js") + "\n" +
                       source("ringing_main_probe.js");
    for (const auto& [placeholder, value] : std::vector<std::pair<std::string, std::string>>{
             {"__CALLER__", caller ? "true" : "false"}, {"__LINK__", me.link}, {"__PASSWORD__", me.password},
             {"__SECRET__", me.secret}, {"__PEER__", peer}, {"__CALLS__", std::to_string(calls)}})
      for (auto at = main.find(placeholder); at != std::string::npos; at = main.find(placeholder, at + value.size()))
        main.replace(at, placeholder.size(), value);
    std::ofstream(side.home.dir / "probe.js") << main;
    std::string call = source("ringing_call_probe.js");
    call.replace(call.find("__HANG_UP_AFTER_MS__"), 20, std::to_string(hang_up_after_ms));
    std::ofstream(side.home.dir / "probe-call.js") << call;
    std::string incoming = source("ringing_incoming_probe.js");
    incoming.replace(incoming.find("__ANSWER_AFTER_MS__"), 19, std::to_string(answer_after_ms));
    incoming.replace(incoming.find("__BUSY_MS__"), 11, std::to_string(busy_ms));
    std::ofstream(side.home.dir / "probe-incoming.js")
        << slurp(fs::path(KOR_SOURCE_DIR) / "app/tests/xvfb/harness/probe_lib.js") << "\n"
        << incoming;
    if (!bus.address.empty()) notices = std::make_unique<NotificationService>(bus.address);
  }
  bool ready() const { return !bus.address.empty() && notices && notices->ready(); }
  void start(const VirtualDisplay& x, int ring_ms) {
    std::vector<std::string> env = side.home.env(x.display, bus.address);
    env.push_back("QTWEBENGINE_CHROMIUM_FLAGS=--use-fake-device-for-media-stream --use-fake-ui-for-media-stream");
    if (ring_ms > 0) env.push_back("KORVALE_TEST_RING_MS=" + std::to_string(ring_ms));
    side.pid = spawn({KORVALE_BIN}, env, (side.home.dir / "korvale.log").string());
  }
  std::string what(const std::string& who) const { return "\n===== " + who + " =====\n" + side.what(); }
  std::string note(const std::string& prefix) const {
    auto n = side.notes(prefix);
    return n.empty() ? "" : n.front();
  }
};

// The organisation with its relay, Ada and Bob.
struct Org {
  ApprovingOrg org;
  std::unique_ptr<kor::testnet::TurnRelay> turn;
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");

  Org() {
    std::string secret = org.with_state([](kor::orgserver::State& st) {
      st.messaging.relay_two_party_calls = true;
      return st.messaging.turn_secret;
    });
    turn = std::make_unique<kor::testnet::TurnRelay>(org.org.net, secret);
  }
  // What the server knows of the conversations and of each person's
  // presence, for a failing run.
  std::string server_view() {
    return org.with_state([&](kor::orgserver::State& st) {
      std::ostringstream out;
      out << "\n===== server =====\nconversations: " << st.messaging.conversations.size() << "\n";
      for (const auto& [id, c] : st.messaging.conversations) {
        out << "  " << id << " group devices:";
        for (const auto& d : c.group_devices) out << " " << d;
        out << "\n";
      }
      for (const Account* a : {&ada, &bob}) {
        auto seen = st.messaging.seen_ms.find(a->id);
        size_t sessions = std::count_if(st.sessions.begin(), st.sessions.end(), [&](const auto& s) {
          return s.second.user_id == a->id && s.second.expires_ms > st.now_ms();
        });
        out << "  " << a->id << ": seen "
            << (seen == st.messaging.seen_ms.end() ? std::string("never") : std::to_string(st.now_ms() - seen->second) + " ms ago")
            << ", live sessions " << sessions << "\n";
      }
      return out.str();
    });
  }
  // Bob shows as available (the caller's sign to call) once the
  // conversation's group holds `devices` devices and every one of `callees`
  // is on the conversation. Join the thread.
  std::thread call_when_ready(std::vector<const Person*> callees, size_t devices, const std::atomic<bool>& over) {
    return std::thread([this, callees, devices, &over] {
      while (!over.load()) {
        bool all_ready = true;
        for (const Person* p : callees) all_ready = all_ready && !p->side.notes("ready").empty();
        if (all_ready && org.with_state([&](kor::orgserver::State& st) {
              auto& m = st.messaging;
              if (m.conversations.size() != 1 || m.conversations.begin()->second.group_devices.size() < devices)
                return false;
              m.presence[bob.id] = "available";
              return true;
            }))
          return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }
};

}  // namespace

// Bob's desk answers; his laptop, ringing too, says "Answered on another
// device" within seconds of the answer, its incoming window goes within a
// pass, and it tells of no missed call: its conversation shows the answered
// call.
TEST(RingingWindow, AnsweredElsewhereSoonClosesTheOtherDevicesIncomingWindow) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  Org o;
  Account laptop_account = o.bob;
  laptop_account.link = o.org.org.service.mint_link("bob");
  Person ada(true, o.ada, "Bob Marley", -1, -1);
  Person desk(false, o.bob, "Ada Lovelace", 3000, 6000);
  Person laptop(false, laptop_account, "Ada Lovelace", -1, -1);
  for (const Person* p : {&ada, &desk, &laptop}) ASSERT_TRUE(p->ready()) << "no session bus or notification service";
  // Both of Bob's devices are signed in (each with a code of its own) before
  // Ada starts the conversation, so that both are in its group.
  desk.start(x, 0);
  ASSERT_TRUE(wait_signed_in(desk.side)) << desk.side.what();
  wait_for_next_code();
  laptop.start(x, 0);
  ASSERT_TRUE(wait_signed_in(laptop.side)) << laptop.side.what();
  ada.start(x, 0);
  std::atomic<bool> over{false};
  std::thread caller_go = o.call_when_ready({&desk, &laptop}, 3, over);
  // The laptop's incoming window, watched from the moment it says the call
  // was answered elsewhere until it is gone.
  long long gone_after_ms = -1;
  std::thread watch([&] {
    auto until = std::chrono::steady_clock::now() + 300s;
    while (!over.load() && laptop.note("answered-elsewhere ").empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    auto said = std::chrono::steady_clock::now();
    while (!over.load() && std::chrono::steady_clock::now() < said + 30s) {
      if (windows_titled(x, "Incoming call") == 0) {
        auto waited = std::chrono::steady_clock::now() - said;
        gone_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  ada.side.wait(300s);
  desk.side.wait(180s);
  laptop.side.wait(180s);
  over = true;
  caller_go.join();
  watch.join();

  for (const Person* p : {&ada, &desk, &laptop})
    ASSERT_EQ(p->side.report().rfind("probe-done OK ", 0), 0u)
        << ada.what("Ada") << desk.what("Bob's desk") << laptop.what("Bob's laptop") << o.server_view();
  const std::string shown = laptop.note("incoming-shown ");
  const std::string elsewhere = laptop.note("answered-elsewhere ");
  ASSERT_FALSE(shown.empty()) << laptop.side.what();
  ASSERT_FALSE(elsewhere.empty()) << laptop.side.what();
  // The desk joins as soon as its offer and the call key are there (about a
  // second from the answer on an idle machine) and the laptop's long poll
  // wakes at the join: about 2 s, with room here for a loaded machine.
  auto accepted = call_log_times(desk.side, " accept: ");
  ASSERT_EQ(accepted.size(), 1u);
  auto offered = call_log_times(desk.side, " offer: ");
  std::cout << "answered at " << accepted[0] << ", desk offer at " << (offered.empty() ? -1 : offered[0] - accepted[0])
            << ", laptop told at " << note_time(elsewhere) - accepted[0] << "\n";
  // The desk's steps from the answer to the join, for a slow run.
  {
    std::istringstream log(slurp(desk.side.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log"));
    for (std::string line; std::getline(log, line);) {
      long long at = std::stoll(line.substr(0, line.find(' ')));
      if (at >= accepted[0] && at <= note_time(elsewhere)) std::cout << "  +" << at - accepted[0] << line.substr(line.find(' ')) << "\n";
    }
  }
  EXPECT_LT(note_time(elsewhere) - accepted[0], 5000) << elsewhere;
  EXPECT_GE(gone_after_ms, 0) << "the laptop's incoming window stayed";
  EXPECT_LE(gone_after_ms, 5000);
  // Both of Bob's conversations show the answered call, none a missed one.
  for (const Person* p : {&desk, &laptop}) {
    EXPECT_NE(p->side.report().find(R"("lines":["Call · )"), std::string::npos) << p->side.report();
    EXPECT_EQ(count_starting(p->notices->shown(), "Ada Lovelace|Missed call"), 0u);
  }
  EXPECT_EQ(count_starting(laptop.notices->shown(), "Incoming call|"), 1u);
  // The ring's notification goes on both: answered there, answered here.
  EXPECT_EQ(count_starting(laptop.notices->withdrawn(), "Incoming call|"), 1u);
  EXPECT_EQ(count_starting(desk.notices->withdrawn(), "Incoming call|"), 1u);
}

// Nobody answers: after the ring length (shortened for the test) Ada's call
// ends by itself, her conversation says "Call not answered", Bob's incoming
// window goes, his conversation says "Missed call" and his bus carries one
// missed-call notification.
TEST(RingingWindow, AnUnansweredCallRingsOutWithOneMissedCallNotice) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  constexpr int kRingMs = 12000;
  Org o;
  Person ada(true, o.ada, "Bob Marley", -1, -1);
  Person bob(false, o.bob, "Ada Lovelace", -1, -1);
  for (const Person* p : {&ada, &bob}) ASSERT_TRUE(p->ready()) << "no session bus or notification service";
  ada.start(x, kRingMs);
  bob.start(x, kRingMs);
  std::atomic<bool> over{false};
  std::thread caller_go = o.call_when_ready({&bob}, 2, over);
  ada.side.wait(300s);
  bob.side.wait(90s);
  over = true;
  caller_go.join();

  for (const Person* p : {&ada, &bob})
    ASSERT_EQ(p->side.report().rfind("probe-done OK ", 0), 0u) << ada.what("Ada") << bob.what("Bob") << o.server_view();
  // One line each, the call's outcome followed by its time.
  EXPECT_NE(ada.side.report().find(R"("lines":["Call not answered)"), std::string::npos) << ada.side.report();
  EXPECT_NE(bob.side.report().find(R"("lines":["Missed call)"), std::string::npos) << bob.side.report();
  // The caller's own window hung up, no sooner than the ring length after
  // it opened.
  const std::string opened = ada.note("call-window ");
  ASSERT_FALSE(opened.empty()) << ada.side.what();
  auto rang_out = call_log_times(ada.side, "nobody answered within the ring");
  ASSERT_EQ(rang_out.size(), 1u) << ada.side.what();
  EXPECT_GE(rang_out[0] - note_time(opened), kRingMs - 2000);
  EXPECT_LT(rang_out[0] - note_time(opened), kRingMs + 10000);
  ASSERT_FALSE(bob.note("incoming-shown ").empty()) << bob.side.what();
  auto told = bob.notices->shown();
  EXPECT_EQ(count_starting(told, "Ada Lovelace|Missed call from Ada Lovelace"), 1u) << ::testing::PrintToString(told);
  EXPECT_EQ(count_starting(told, "Incoming call|"), 1u) << ::testing::PrintToString(told);
  // The ended call takes its ringing notification away.
  EXPECT_EQ(count_starting(bob.notices->withdrawn(), "Incoming call|"), 1u);
  EXPECT_EQ(count_starting(ada.notices->shown(), "Bob Marley|Missed call"), 0u);
}

// A caller with a long name calls Bob on a machine so loaded that his
// incoming window's page stays busy for seconds; he answers the moment the
// window shows and hangs up the moment the call window shows, before the
// call has joined. Run once; each test below checks one side of it.
class AnsweredAtOnce : public ::testing::Test {
 protected:
  static constexpr int kBusyMs = 5000;
  static constexpr const char* kLongName = "Hugo Alexandre Bernard-Delacroix";
  struct Outcome {
    std::string skip;
    std::string hugo_report, bob_report, what;
    std::string shown, whole;
    long long viewable_ms = -1;
    std::vector<std::string> bob_shown, bob_withdrawn, hugo_shown;
  };
  static inline std::unique_ptr<Outcome> outcome_;

  static void SetUpTestSuite() {
    outcome_ = std::make_unique<Outcome>();
    Outcome& out = *outcome_;
    if (!can_run(out.skip)) return;
    VirtualDisplay x;
    if (x.display.empty()) {
      out.what = "Xvfb did not start";
      return;
    }
    Org o;
    Account hugo = o.org.account("hugo", kLongName, "hugo long password here");
    Person caller(true, hugo, "Bob Marley", -1, -1);
    Person bob(false, o.bob, kLongName, 0, 0, kBusyMs);
    if (!caller.ready() || !bob.ready()) {
      out.what = "no session bus or notification service";
      return;
    }
    caller.start(x, 0);
    bob.start(x, 0);
    std::atomic<bool> over{false};
    std::thread caller_go = o.call_when_ready({&bob}, 2, over);
    // When Bob's incoming window first shows on the display.
    std::thread watch([&] {
      while (!over.load()) {
        if (window_viewable(x, "Incoming call")) {
          out.viewable_ms = wall_ms();
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    caller.side.wait(300s);
    bob.side.wait(120s);
    over = true;
    caller_go.join();
    watch.join();
    out.hugo_report = caller.side.report();
    out.bob_report = bob.side.report();
    out.what = caller.what("Hugo") + bob.what("Bob") + o.server_view();
    out.shown = bob.note("incoming-shown ");
    out.whole = bob.note("incoming-whole ");
    out.bob_shown = bob.notices->shown();
    out.bob_withdrawn = bob.notices->withdrawn();
    out.hugo_shown = caller.notices->shown();
  }
  static void TearDownTestSuite() { outcome_.reset(); }
  void SetUp() override {
    if (!outcome_->skip.empty()) GTEST_SKIP() << outcome_->skip;
    ASSERT_EQ(outcome_->hugo_report.rfind("probe-done OK ", 0), 0u) << outcome_->what;
    ASSERT_EQ(outcome_->bob_report.rfind("probe-done OK ", 0), 0u) << outcome_->what;
  }
};

// The window shows only once its page has the buttons (not while the page is
// held), and the answer made at that moment is taken.
TEST_F(AnsweredAtOnce, AnswerWhenShown) {
  const Outcome& out = *outcome_;
  ASSERT_FALSE(out.shown.empty()) << out.what;
  ASSERT_GE(out.viewable_ms, 0) << "the incoming window never showed" << out.what;
  // The probe notes the buttons within a poll of their coming; a window
  // shown while the page was held would come kBusyMs before.
  EXPECT_GE(out.viewable_ms, note_time(out.shown) - 1000) << out.shown << " shown at " << out.viewable_ms;
  EXPECT_NE(out.bob_report.find(R"("lines":["Call · )"), std::string::npos) << out.bob_report;
}

// The long name shows whole above the buttons.
TEST_F(AnsweredAtOnce, CallerNameWhole) {
  const Outcome& out = *outcome_;
  EXPECT_EQ(out.whole.rfind("yes ", 0), 0u) << out.whole;
  EXPECT_NE(out.whole.find(kLongName), std::string::npos) << out.whole;
}

// Answered and hung up before the call joined: both sides log a call, not a
// missed one, and nobody is told of a missed call.
TEST_F(AnsweredAtOnce, AnsweredCallLogged) {
  const Outcome& out = *outcome_;
  for (const std::string* report : {&out.hugo_report, &out.bob_report})
    EXPECT_NE(report->find(R"("lines":["Call · )"), std::string::npos) << *report;
  EXPECT_EQ(count_starting(out.bob_shown, std::string(kLongName) + "|Missed call"), 0u)
      << ::testing::PrintToString(out.bob_shown);
  EXPECT_EQ(count_starting(out.hugo_shown, "Bob Marley|Missed call"), 0u);
}

// The ring's notification goes once the call is answered here.
TEST_F(AnsweredAtOnce, RingNotificationWithdrawn) {
  const Outcome& out = *outcome_;
  EXPECT_EQ(count_starting(out.bob_shown, "Incoming call|"), 1u) << ::testing::PrintToString(out.bob_shown);
  EXPECT_EQ(count_starting(out.bob_withdrawn, "Incoming call|"), 1u) << ::testing::PrintToString(out.bob_withdrawn);
}

// Bob answers a call his call window cannot start (the server refuses his
// join as full), and the window stays saying so; Ada's call ends
// unanswered. She calls again: Bob's answer is taken by that same window,
// which gives way to the new call, and both sides log it as a call.
TEST(RingingWindow, StaleCallWindowGivesWay) {
  std::string why;
  if (!can_run(why)) GTEST_SKIP() << why;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  constexpr int kRingMs = 12000;
  Org o;
  // Bob's first join is refused whether it comes before or after Ada's.
  o.org.with_state([&](kor::orgserver::State& st) {
    st.messaging.refuse_call_joins[o.bob.id] = 1;
    return 0;
  });
  Person ada(true, o.ada, "Bob Marley", -1, 8000, 0, 2);
  Person bob(false, o.bob, "Ada Lovelace", 1000, -1, 0, 2);
  for (const Person* p : {&ada, &bob}) ASSERT_TRUE(p->ready()) << "no session bus or notification service";
  ada.start(x, kRingMs);
  bob.start(x, kRingMs);
  std::atomic<bool> over{false};
  std::thread caller_go = o.call_when_ready({&bob}, 2, over);
  ada.side.wait(400s);
  bob.side.wait(120s);
  over = true;
  caller_go.join();

  for (const Person* p : {&ada, &bob})
    ASSERT_EQ(p->side.report().rfind("probe-done OK ", 0), 0u) << ada.what("Ada") << bob.what("Bob") << o.server_view();
  const std::string bob_log = slurp(bob.side.home.dir / "home/.local/share/app.korvale.Korvale/profile/call.log");
  EXPECT_NE(bob_log.find("call window: a new call takes over after a failed one"), std::string::npos) << bob_log;
  // The first call rang out; the second was a call.
  EXPECT_NE(ada.side.report().find(R"("lines":["Call not answered)"), std::string::npos) << ada.side.report();
  for (const Person* p : {&ada, &bob})
    EXPECT_NE(p->side.report().find(R"(","Call · )"), std::string::npos) << p->side.report();
}
