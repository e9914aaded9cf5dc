// Real programs side by side on one virtual display, each with its own
// profile, signed in to the same organisation server: two colleagues with
// a direct conversation started from the directory in one window, a message
// typed and sent in each window's composer, both seen in the other window;
// a new laptop its owner confirms on his desktop for his colleague, devices
// shown by the names they were enrolled under, and a laptop the colleague,
// or its owner on his desktop, removed that comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "org_window.hpp"

namespace {

using namespace kor::windowtest;

// Ada's and Bob's programs with the chat probe, each told the other's name
// and whether it starts the conversation ("true", "false" or "'both'").
struct TwoColleagues {
  ApprovingOrg org;
  Account ada = org.account("ada", "Ada Lovelace", "ada long password here");
  Account bob = org.account("bob", "Bob Marley", "bob long password here");
  AppRun first{"chat/chat_probe.js", ada}, second{"chat/chat_probe.js", bob};

  TwoColleagues(const std::string& first_starts, const std::string& second_starts) {
    first.home.fill("__STARTS__", first_starts);
    first.home.fill("__PEER__", "Bob Marley");
    second.home.fill("__STARTS__", second_starts);
    second.home.fill("__PEER__", "Ada Lovelace");
  }
  // How long after the other each one clicks "Start the conversation".
  void click_delays(int first_ms, int second_ms) {
    first.home.fill("__DELAY__", std::to_string(first_ms));
    second.home.fill("__DELAY__", std::to_string(second_ms));
  }
};

TEST(OrgWindow, TwoProfilesChatThroughTheServer) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  TwoColleagues two("true", "false");
  auto& [org, ada, bob, first, second] = two;

  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  first.start(x);
  second.start(x);
  // A device sees only the messages sent after it joined the conversation's
  // group, and both devices race to make that group: the one that loses
  // joins the other's group a moment later. So the second window writes only
  // once the server holds both devices in the group; the test tells it by
  // making the first window's user "available", which its chat pane shows.
  std::atomic<bool> over{false};
  std::thread both_joined = org.mark_available_when_grouped(ada.id, over);
  // The first ends once it has answered; the second once the answer shows.
  first.wait(360s);
  second.wait(180s);
  over = true;
  both_joined.join();

  const std::string messages =
      R"("messages":["Hello from the second window, can you read me?","Loud and clear, from the first window."])";
  for (const AppRun* run : {&first, &second}) {
    std::string report = run->report();
    EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run->log();
    EXPECT_NE(report.find(messages), std::string::npos) << report;
  }
  EXPECT_NE(first.report().find(R"("title":"Bob Marley")"), std::string::npos) << first.report();
  EXPECT_NE(second.report().find(R"("title":"Ada Lovelace")"), std::string::npos) << second.report();
  EXPECT_TRUE(first.exited && second.exited);
  // One direct conversation of the two, with both devices in its group;
  // the server holds the messages as ciphertext only.
  org.with_state([&](kor::orgserver::State& st) {
    ASSERT_EQ(st.messaging.conversations.size(), 1u);
    const auto& c = st.messaging.conversations.begin()->second;
    EXPECT_EQ(c.kind, "direct");
    EXPECT_EQ(c.members, (std::vector<std::string>{ada.id, bob.id}));
    EXPECT_EQ(c.group_devices.size(), 2u);
    int sent = 0;
    for (const auto& m : c.messages) {
      if (m.kind != "application") continue;
      ++sent;
      std::string stored = kor::to_string(kor::base64::decode_std(m.payload));
      EXPECT_EQ(stored.find("from the"), std::string::npos);
    }
    EXPECT_GE(sent, 2);
  });
  EXPECT_TRUE(first.keep_screenshot("korvale-chat-first.png"));
  EXPECT_TRUE(second.keep_screenshot("korvale-chat-second.png"));
}

// Bruno's desktop and Carol in a direct conversation, each device enrolled
// as "Xvfb <role>"; then Bruno's new laptop, a third program, joins it.
struct DesktopColleagueLaptop {
  ApprovingOrg org;
  Account bruno = org.account("bruno", "Bruno Bianchi", "bruno long password here");
  Account carol = org.account("carol", "Carol Colleague", "carol long password here");
  Account bruno_laptop = laptop_of(org, bruno);
  AppRun desktop{"chat/vouch_probe.js", bruno}, colleague{"chat/vouch_probe.js", carol},
      laptop{"chat/vouch_probe.js", bruno_laptop};

  // `name`: what the desktop names the laptop when it confirms it (none:
  // ""); `removal`: "no"; "yes": nobody confirms it, Carol removes it;
  // "owner": the desktop removes it.
  DesktopColleagueLaptop(const std::string& name, const std::string& removal) {
    for (auto [run, role, peer] : {std::tuple{&desktop, "desktop", "Carol Colleague"},
                                   std::tuple{&colleague, "colleague", "Bruno Bianchi"},
                                   std::tuple{&laptop, "laptop", "Carol Colleague"}}) {
      run->home.fill("__ROLE__", role);
      run->home.fill("__PEER__", peer);
      run->home.fill("__NAME__", name);
      run->home.fill("__REMOVE__", removal);
    }
  }
  static Account laptop_of(ApprovingOrg& org, const Account& owner) {
    Account a = owner;
    a.link = org.org.service.mint_link("bruno");
    return a;
  }
  // Starts the desktop and Carol, and the laptop once both are in the
  // group, so that it joins a conversation under way.
  void start(const VirtualDisplay& x) {
    desktop.start(x);
    colleague.start(x);
    auto grouped = [&] {
      return org.with_state([](kor::orgserver::State& st) {
        const auto& m = st.messaging.conversations;
        return m.size() == 1 && m.begin()->second.group_devices.size() == 2;
      });
    };
    for (auto until = std::chrono::steady_clock::now() + 480s; !grouped() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(grouped()) << desktop.log() << colleague.log();
    // (The desktop's code may be of the step the laptop signs in within.)
    org.with_state([&](kor::orgserver::State& st) { st.users.at(bruno.id).totp_last_step = -1; });
    laptop.start(x);
  }
  // Runs the three programs through a removal of the laptop once it is in
  // the group, giving the probes their signs: Bruno "busy" once the two
  // commits `first` and `second` (each by the user it names) took the laptop
  // out and let it join again, Carol "away" once her message after that is
  // on the server. Every probe ends well, and her message reaches the
  // desktop, not the laptop. Carol's report.
  std::string removal_run(const std::string& first, const std::string& second) {
    VirtualDisplay x;
    if (x.display.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return "";
    }
    start(x);
    std::atomic<bool> over{false};
    std::thread signs([&] {
      int step = 0;
      std::int64_t at = 0;
      while (!over.load()) {
        bool done = org.with_state([&](kor::orgserver::State& st) {
          auto& m = st.messaging;
          if (m.conversations.size() != 1) return false;
          auto& c = m.conversations.begin()->second;
          if (step == 0 && c.group_devices.size() == 3) {
            step = 1;
            at = c.last_seq;
          }
          for (const auto& msg : c.messages) {
            if (step == 0 || msg.seq <= at) continue;
            const std::string next = step == 1 ? first : step == 2 ? second : carol.id;
            const std::string kind = step == 3 ? "application" : "commit";
            if (msg.kind != kind || msg.sender_user != next) continue;
            at = msg.seq;
            if (++step == 3) m.presence[bruno.id] = "busy";
            if (step == 4) {
              m.presence[carol.id] = "away";
              return true;
            }
          }
          return false;
        });
        if (done) return;
        std::this_thread::sleep_for(100ms);
      }
    });
    colleague.wait(600s);
    desktop.wait(120s);
    laptop.wait(180s);
    over = true;
    signs.join();
    const std::string after = "Only for Bruno: the laptop was removed.";
    for (const AppRun* run : {&desktop, &colleague, &laptop}) {
      std::string report = run->report();
      EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run->log();
    }
    EXPECT_NE(desktop.report().find(after), std::string::npos) << desktop.report();
    EXPECT_EQ(laptop.report().find(after), std::string::npos) << laptop.report();
    EXPECT_TRUE(desktop.exited && colleague.exited && laptop.exited);
    return colleague.report();
  }
};

// The desktop confirms the laptop under the fingerprint its device list
// shows, and Carol, who never checked it herself, is told so in a note and
// writes at once; the laptop reads her.
TEST(OrgWindow, TwoProfilesOfOneUserVouchForTheLaptopAndTheColleagueSendsAtOnce) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  DesktopColleagueLaptop three("laptop", "no");
  auto& [org, bruno, carol, bruno_laptop, desktop, colleague, laptop] = three;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  three.start(x);
  colleague.wait(600s);
  desktop.wait(120s);
  laptop.wait(120s);

  const std::string welcome = "Welcome, laptop: you can read this at once.";
  for (const AppRun* run : {&desktop, &colleague, &laptop}) {
    std::string report = run->report();
    EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run->log();
    EXPECT_NE(report.find(welcome), std::string::npos) << report;
  }
  EXPECT_NE(desktop.report().find(R"("accepted":"accepted")"), std::string::npos) << desktop.report();
  // Carol's note names the device as Bruno did; her list shows it accepted.
  EXPECT_NE(colleague.report().find("Bruno Bianchi confirmed their new device \u201C\u2068laptop\u2069\u201D."),
            std::string::npos)
      << colleague.report();
  EXPECT_NE(colleague.report().find(R"({"state":"accepted","name":"laptop"})"), std::string::npos) << colleague.report();
  EXPECT_TRUE(desktop.exited && colleague.exited && laptop.exited);
}

// The same with no name given when confirming: every note and list shows
// the devices by the names they were enrolled under, never their ids, and
// on Bruno's desktop his new laptop is his own.
TEST(OrgWindow, ThreeDevicesDeviceNamesShownAsEnrolled) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  DesktopColleagueLaptop three("", "no");
  auto& [org, bruno, carol, bruno_laptop, desktop, colleague, laptop] = three;
  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  three.start(x);
  colleague.wait(600s);
  desktop.wait(120s);
  laptop.wait(120s);
  for (const AppRun* run : {&desktop, &colleague, &laptop}) {
    std::string report = run->report();
    EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run->log();
    EXPECT_EQ(report.find("dev-"), std::string::npos) << report;
  }
  EXPECT_NE(desktop.report().find("Your new device \u201C\u2068Xvfb laptop\u2069\u201D: check it is yours."),
            std::string::npos)
      << desktop.report();
  EXPECT_EQ(desktop.report().find("Bruno Bianchi has a new device"), std::string::npos) << desktop.report();
  EXPECT_NE(colleague.report().find("Bruno Bianchi confirmed their new device \u201C\u2068Xvfb laptop\u2069\u201D."),
            std::string::npos)
      << colleague.report();
  for (const char* device :
       {R"({"state":"accepted","name":"Xvfb laptop"})", R"({"state":"accepted","name":"Xvfb desktop"})"})
    EXPECT_NE(colleague.report().find(device), std::string::npos) << colleague.report();
  EXPECT_TRUE(desktop.exited && colleague.exited && laptop.exited);
}

// Carol removes Bruno's held laptop from their conversation, asked once.
// The laptop comes straight back into the group: Carol sees no new note and
// no banner, writes at once, and her message reaches the desktop but not
// the laptop, which was put out again first.
TEST(OrgWindow, ThreeDevicesRemovedDeviceStaysRemoved) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  DesktopColleagueLaptop three("", "yes");
  // Carol's commit takes the laptop out, the laptop's own (under Bruno's
  // name) brings it back.
  const std::string seen = three.removal_run(three.carol.id, three.bruno.id);
  EXPECT_NE(seen.find("It reads nothing written here after that"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"("banner":false,"added":[])"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"({"state":"removed","name":"Xvfb laptop"})"), std::string::npos) << seen;
}

// Bruno removes his new laptop on his desktop, asked once. Carol, who never
// checked it, is told who removed which device; the laptop comes straight
// back into the group and nothing of hers waits for it: no banner, no new
// note, she writes at once, and her message reaches the desktop but not the
// laptop, which was put out again first.
TEST(OrgWindow, OwnerRemovalFreesOthersOnThreeDevices) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  DesktopColleagueLaptop three("", "owner");
  // The desktop's commit takes the laptop out, the laptop's brings it back.
  const std::string seen = three.removal_run(three.bruno.id, three.bruno.id);
  EXPECT_NE(seen.find("Bruno Bianchi removed their device \u201C\u2068Xvfb laptop\u2069\u201D"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find(R"("banner":false,"added":[])"), std::string::npos) << seen;
}

// Both colleagues start a direct conversation with each other at the same
// moment and each types a line half a second later: one conversation of the
// two, on the server and in both windows, holding both lines.
TEST(OrgWindow, TwoProfilesStartAtOnceRaceKeepsEveryWord) {
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot;
  // Who clicks first, and by how much, decides which start makes the
  // conversation and which device's group the other joins.
  for (auto [ada_ms, bob_ms] : {std::pair{0, 0}, std::pair{0, 250}, std::pair{600, 0}, std::pair{0, 900}}) {
  SCOPED_TRACE("Ada clicks after " + std::to_string(ada_ms) + " ms, Bob after " + std::to_string(bob_ms) + " ms");
  TwoColleagues two("'both'", "'both'");
  auto& [org, ada, bob, first, second] = two;
  two.click_delays(ada_ms, bob_ms);

  VirtualDisplay x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  for (AppRun* run : {&first, &second}) run->start(x);
  first.wait(360s);
  second.wait(180s);
  for (const AppRun* run : {&first, &second}) {
    std::string report = run->report();
    EXPECT_EQ(report.rfind("probe-done OK ", 0), 0u) << report << "\nlog:\n" << run->log();
    EXPECT_NE(report.find("Hello Bob Marley"), std::string::npos) << report;
    EXPECT_NE(report.find("Hello Ada Lovelace"), std::string::npos) << report;
  }
  org.with_state([&](kor::orgserver::State& st) {
    ASSERT_EQ(st.messaging.conversations.size(), 1u);
    EXPECT_EQ(st.messaging.conversations.begin()->second.kind, "direct");
  });
  }
}

}  // namespace
