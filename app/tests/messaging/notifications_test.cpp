// Which notifications the new messages of one pump cycle give.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/fake_shell.hpp"
#include "kor_test/messaging_org.hpp"
#include "messaging/messenger_start.hpp"
#include "state/prefs.hpp"

using namespace kor;
using namespace kor::test;
using messenger::NewMessageNotice;
using messenger::CallNotice;

namespace {

// An app without a front end, enough for the notification functions. Members are initialised in
// declaration order, and app refers to shell, core and pool, so it has to stay last.
struct Headless {
  testmsg::TempTree root;
  FakeShell shell{root.path};
  lib::Core core;
  lib::BlockingPool pool;
  lib::App app{shell, core, nullptr, pool};

  // Makes the profile folder up front, where "notify.log" is written when a notification is shown.
  Headless() { std::filesystem::create_directories(shell.data_dir() / "profile"); }
  // Writes the raw text as prefs.json, so that a case can set single keys. It has to run before
  // the notify call; without it the defaults apply.
  void prefs(const std::string& json) {
    std::filesystem::create_directories(shell.config_dir());
    std::ofstream(shell.config_dir() / "prefs.json") << json;
  }
};

// Fills a notice from "Ann" in "team". The parameters put message_kind before file, the reverse of
// the struct, because tests set the kind more often. The verified flag keeps its default.
NewMessageNotice notice(std::string kind, std::string body, std::string message_kind = "text",
                        std::optional<std::string> file = std::nullopt) {
  return NewMessageNotice{"c1", std::move(kind), "team", "Ann", std::move(body), std::move(file),
                          std::move(message_kind)};
}

NewMessageNotice unverified(std::string kind, std::string body) {
  NewMessageNotice n = notice(std::move(kind), std::move(body));
  n.verified = false;
  return n;
}

}  // namespace

TEST(MessageNotifications, TitlesBodiesAndSounds) {
  // The preview holds 140 characters: 140 pass whole, while 141 are cut to 140 and followed by an
  // ellipsis.
  const std::string long141(141, 'x'), long140(140, 'x');
  const std::string name10k(10000, 'n'), name64(64, 'n');
  std::string multibyte;
  // One hundred two-byte characters make 200 bytes but stay below 140 characters. The text must
  // come through uncut, which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 100; ++i) multibyte += "\xC3\xA9";
  struct Case {
    // Keys left out take their defaults: the preview is off and sounds are on. A language is
    // matched exactly, so "FR" falls back to English while "fr" gives French.
    const char* prefs;
    // The notices of one pump cycle, passed in a single call. Up to three are shown one by one;
    // four are replaced by one line with their count, "4 new messages", whatever they contain.
    std::vector<NewMessageNotice> notices;
    // Each entry is "title|body". A direct message is titled with the sender, a channel one with
    // "#team" and the sender. A file message shows a paperclip and the file name, unless it has
    // text: "<b>" with a file gives just the escaped text.
    std::vector<std::string> shown;
    // Runs parallel to shown. When sounds are on, the first notification of a batch sounds and the
    // rest are silent, as in {true, false, false}; a batch collapsed into one line sounds once.
    std::vector<bool> sounds;
  } cases[] = {
      {R"({"notification_preview":true})", {notice("direct", "hi")}, {"Ann|hi"}, {true}},
      {R"({"notification_preview":false})", {notice("direct", "hi")}, {"Ann|New message"}, {true}},
      {R"({"notification_preview":false,"language":"fr"})", {notice("direct", "hi")}, {"Ann|Nouveau message"}, {true}},
      {R"({"notification_preview":true,"sounds":false})",
       {notice("channel", "a"), notice("direct", long141), notice("direct", long140)},
       {"#team \xC2\xB7 Ann|a", "Ann|" + long140 + "\xE2\x80\xA6", "Ann|" + long140},
       {false, false, false}},
      {R"({"notification_preview":true})",
       {notice("direct", multibyte), notice("direct", "", "file", std::nullopt),
        notice("direct", "", "undecryptable")},
       {"Ann|" + multibyte, "Ann|\xF0\x9F\x93\x8E ", "Ann|Message that could not be decrypted"},
       {true, false, false}},
      {R"({"language":"FR"})",
       {notice("direct", "1"), notice("direct", "2"), notice("direct", "3"), notice("direct", "4")},
       {"Korvale|4 new messages"},
       {true}},
      {R"({"language":"fr"})",
       {notice("direct", "1"), notice("direct", "2"), notice("direct", "3"), notice("direct", "4")},
       {"Korvale|4 nouveaux messages"},
       {true}},
      {R"({"notifications":false})", {notice("direct", "hi")}, {}, {}},
      // What a member writes shows as typed, never as a link or an image, and
      // no field goes out whole beyond 64 characters.
      {R"({"notification_preview":true,"sounds":false})",
       {NewMessageNotice{"c1", "channel", name10k, name10k, R"(<a href="https://x">x</a> & <img src='y'>)",
                         std::nullopt, "text"},
        notice("direct", "", "file", name10k), notice("direct", "<b>", "file", name10k)},
       {"#" + name64 + "\xE2\x80\xA6 \xC2\xB7 " + name64 + "\xE2\x80\xA6|"
            "&lt;a href=&quot;https://x&quot;&gt;x&lt;/a&gt; &amp; &lt;img src=&apos;y&apos;&gt;",
        "Ann|\xF0\x9F\x93\x8E " + name64 + "\xE2\x80\xA6", "Ann|&lt;b&gt;"},
       {false, false, false}},
      // A sender that is not who it claims to be: marked, and no preview.
      {R"({"notification_preview":true})",
       {unverified("direct", "the code is 4711"), unverified("channel", "x")},
       {"Ann (unverified sender)|New message", "#team \xC2\xB7 Ann (unverified sender)|New message"},
       {true, false}},
      {R"({"notification_preview":true,"language":"fr"})",
       {unverified("direct", "hi")},
       {"Ann (exp\xC3\xA9" "diteur non v\xC3\xA9rifi\xC3\xA9)|Nouveau message"},
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    // A new shell for each case, so the recorded notifications start empty and the preferences of
    // the previous case are gone.
    Headless h;
    h.prefs(c.prefs);
    lib::notify_new_messages(h.app, c.notices);
    EXPECT_EQ(h.shell.notifications, c.shown);
    EXPECT_EQ(h.shell.notification_sounds, c.sounds);
  }
}

TEST(MessageNotifications, NoneWhileTheMainWindowIsInFrontOrDoNotDisturb) {
  struct Case {
    // Message notifications are held back when the window is focused, not minimized and visible.
    // An unknown focus counts as unfocused, so the message is shown, but unknown minimized and
    // visible states do not by themselves make a focused window count as hidden.
    std::optional<bool> focused, minimized, visible;
    bool shown;
  } cases[] = {
      {true, false, true, false},          {true, true, true, true},  {false, false, true, true},
      {std::nullopt, false, true, true},   {true, false, false, true}, {true, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Headless h;
    h.shell.add_window("main");
    h.shell.set_window_state("main", c.focused, c.minimized, c.visible);
    lib::notify_new_messages(h.app, {notice("direct", "hi")});
    EXPECT_EQ(h.shell.notifications.size(), c.shown ? 1u : 0u);
  }
  Headless dnd;
  // No window is added here, so nothing but the do-not-disturb flag can hold the notification
  // back.
  dnd.core.dnd.store(true);
  lib::notify_new_messages(dnd.app, {notice("direct", "hi")});
  EXPECT_TRUE(dnd.shell.notifications.empty());
  // Every shown notification leaves its line in "notify.log".
  Headless logged;
  lib::notify_new_messages(logged.app, {notice("direct", "hi")});
  std::ifstream log(logged.shell.data_dir() / "profile" / "notify.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_NE(line.find(" shown"), std::string::npos);
}

// A missed call is told under the same switches as a message, with what a
// hidden preview still shows (who called); the main window in front does not
// hold it back, the call being over.
TEST(MessageNotifications, MissedCallNoticeFollowsTheNotificationPreferences) {
  // The name carries markup on purpose: the title keeps "Bob <b>" as it is, while the body escapes
  // it to "Bob &lt;b&gt;".
  CallNotice direct{false, "c1", "k1", "Bob <b>", "direct", "Bob <b>", false, true};
  CallNotice channel{false, "c2", "k2", "Bob", "channel", "team", false, true};
  struct Case {
    const char* prefs;
    CallNotice call;
    bool dnd;
    std::vector<std::string> shown;
    std::vector<bool> sounds;
  } cases[] = {
      {"{}", direct, false, {"Bob <b>|Missed call from Bob &lt;b&gt;"}, {true}},
      {R"({"notification_preview":false,"sounds":false})", channel, false,
       {"#team \xC2\xB7 Bob|Missed call from Bob"}, {false}},
      {R"({"language":"fr"})", channel, false, {"#team \xC2\xB7 Bob|Appel manqu\xC3\xA9 de Bob"}, {true}},
      {R"({"notifications":false})", direct, false, {}, {}},
      {"{}", direct, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefs);
    Headless h;
    h.prefs(c.prefs);
    h.shell.add_window("main");
    // The same state that silences a message in the test above: focused, not minimized, visible.
    // The call notice must still appear.
    h.shell.set_window_state("main", true, false, true);
    h.core.dnd.store(c.dnd);
    lib::notify_missed_call(h.app, c.call);
    EXPECT_EQ(h.shell.notifications, c.shown);
    EXPECT_EQ(h.shell.notification_sounds, c.sounds);
  }
}

// Only a positive whole number counts. Negative, fractional or quoted values and a missing key
// give 0, and so does 30.0, which JSON parses as a floating-point number. Large values are capped:
// 100000 becomes 36500.
TEST(MessageNotifications, RetentionDaysOfThePolicies) {
  struct Case {
    const char* policies;
    std::int64_t days;
  } cases[] = {{R"({"message_retention_days":30})", 30},   {R"({"message_retention_days":0})", 0},
               {R"({"message_retention_days":-5})", 0},    {R"({"message_retention_days":1.5})", 0},
               {R"({"message_retention_days":30.0})", 0},  {R"({"message_retention_days":"30"})", 0},
               {R"({"message_retention_days":100000})", 36500}, {R"({})", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(lib::retention_days(json::parse(std::string(R"({"policies":)") + c.policies + "}")), c.days)
        << c.policies;
}
