/*
 * Sends commands through the dispatcher of a headless app and checks the exact answers a page
 * would get, from argument errors to results. Tests that need an app build a fresh Harness, so
 * pending sign-in steps, staged files and windows do not leak from one test to the next. They set
 * state through h.core or h.shell, call a command with JSON or a raw body, and then look at the
 * answer, the recorded shell events or the files in the profile folder. Others call the library
 * directly, for the command table, permission sets, error texts, the thread pool and log escaping.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "enroll/platform.hpp"
#include "harness.hpp"
#include "bridge/acl.hpp"
#include "commands/commands.hpp"
#include "state/logs.hpp"
#include "messaging/stage.hpp"
#include "shell/windows.hpp"
#include "util/error.hpp"

namespace kor::test {
namespace {

using lib::Json;

// Malformed text throws, so a typing error in a table row fails the test instead of being sent as
// some other value.
Json obj(std::string_view text) { return Json::parse(text); }

TEST(CommandTable, HoldsThe82CommandsWithTheirPaths) {
  const auto& table = lib::command_table();
  // The set drops duplicates while the three counters do not. As 7 + 18 + 57 = 82 equals the
  // number of distinct names, no name is listed twice.
  std::set<std::string_view> names;
  int inline_n = 0, sync_n = 0, task_n = 0;
  for (const auto& e : table) {
    names.insert(e.name);
    (e.kind == lib::CommandKind::Inline ? inline_n : e.kind == lib::CommandKind::Sync ? sync_n : task_n)++;
  }
  EXPECT_EQ(names.size(), 82u);
  EXPECT_EQ(inline_n, 7);
  EXPECT_EQ(sync_n, 18);
  EXPECT_EQ(task_n, 57);
  // Every command has its permission in the program's set, and only those.
  std::set<std::string> perms(lib::app_commands_set().begin(), lib::app_commands_set().end());
  // Equal sizes together with the lookup of each name below rule out a permission that belongs to
  // no command.
  EXPECT_EQ(perms.size(), 82u);
  for (auto n : names) EXPECT_TRUE(perms.count(lib::allow_permission(n))) << n;
  EXPECT_EQ(lib::allow_permission("add_key_here"), "allow-add-key-here");
  EXPECT_EQ(lib::deny_permission("add_key_here"), "deny-add-key-here");
  // Each command has exactly two permissions: one allowing it, one denying it.
  const auto& manifest = lib::app_manifest();
  // 82 commands give 164 permissions. Since at() throws for a missing one, the count and the loop
  // together leave no room for extras.
  EXPECT_EQ(manifest.permissions.size(), 2 * names.size());
  for (auto n : names) {
    const auto& allow = manifest.permissions.at(lib::allow_permission(n));
    const auto& deny = manifest.permissions.at(lib::deny_permission(n));
    EXPECT_EQ(allow.allow, std::vector<std::string>{std::string(n)});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_TRUE(deny.allow.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{std::string(n)});
  }
}

TEST(Dispatch, ADenyPermissionInAGrantedSetWithdrawsItsCommand) {
  auto granted = lib::resolve_grants({&lib::app_manifest(), &lib::shell_event_manifest()}, {"app-commands", "default"});
  const std::size_t commands = lib::command_table().size();
  // The 82 commands of the program plus four event commands, 86 in all.
  EXPECT_EQ(granted.size(), commands + 4u);
  EXPECT_TRUE(granted.count("send_message"));
  EXPECT_TRUE(granted.count(std::string(lib::kEventEmitTo)));

  // Works on a copy, so the program's own manifest stays as it is for other tests.
  lib::Manifest restricted = lib::app_manifest();
  restricted.sets["no-sending"] = {lib::deny_permission("send_message")};
  granted = lib::resolve_grants({&restricted}, {"app-commands", "no-sending"});
  EXPECT_FALSE(granted.count("send_message"));
  EXPECT_TRUE(granted.count("send_file"));
  // One fewer than the table, 81: the deny takes away its own command, although "app-commands"
  // allows it, and no other.
  EXPECT_EQ(granted.size(), commands - 1u);
}

TEST(Dispatch, NamesMatchExactly) {
  Harness h;
  // Wrong case, a trailing space, a shortened name and no name at all: the lookup neither folds,
  // trims nor completes.
  for (const char* name : {"Conversations", "conversations ", "conversation", ""})
    EXPECT_EQ(std::get<Json>(h.call(name).value.value), "<not handled>") << name;
}

// Argument errors and the first check of each command, with nothing enrolled,
// connected or signed in.
TEST(Dispatch, ArgumentErrorsAndPreconditions) {
  Harness h;
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // Rows further down depend on the order of checks. add_security_key looks at the name first,
  // then at the kind of key, then at the connection, so a blank name wins even with a kind that is
  // not allowed. An unknown key is ignored: with `expires_in` in place of `expiresIn` the bad
  // value "x" is not noticed and the command goes on to "not_signed_in".
  const Case cases[] = {
      {"messages", "{}",
       "invalid args `conversation` for command `messages`: command messages missing required key conversation"},
      {"messages", R"({"conversation": 5})",
       "invalid args `conversation` for command `messages`: invalid type: integer `5`, expected a string"},
      {"messages", R"({"conversation":"c","limit":-1})",
       "invalid args `limit` for command `messages`: invalid value: integer `-1`, expected u32"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":"60"})",
       "invalid args `expiresIn` for command `send_message`: invalid type: string \"60\", expected u32"},
      {"send_message", R"({"conversation":"c","body":"hi","expiresIn":-1})",
       "invalid args `expiresIn` for command `send_message`: invalid value: integer `-1`, expected u32"},
      {"react", R"({"conversation":"c","message":"m","emoji":"x","on":null})",
       "invalid args `on` for command `react`: invalid type: null, expected a boolean"},
      {"create_conversation", R"({"kind":"group","name":"n","topic":"t","members":"u1"})",
       "invalid args `members` for command `create_conversation`: invalid type: string \"u1\", expected a sequence"},
      {"set_prefs", R"({"prefs":{"output_volume":256}})",
       "invalid args `prefs` for command `set_prefs`: invalid value: integer `256`, expected u8"},
      {"set_prefs", R"({"prefs":{"sounds":"no"}})",
       "invalid args `prefs` for command `set_prefs`: invalid type: string \"no\", expected a boolean"},
      {"set_prefs", R"({"prefs":[1]})",
       "invalid args `prefs` for command `set_prefs`: invalid type: sequence, expected struct Prefs"},
      {"setup_owner", R"({"owner":{"display_name":"a","username":"b","email":"c","password":"d"}})",
       "invalid args `owner` for command `setup_owner`: missing field `language`"},
      // The first check that fails decides.
      {"send_message", R"({"conversation":"c","body":"   "})", "invalid_message"},
      {"send_message", R"({"conversation":"c","body":"hi","expires_in":"x"})", "not_signed_in"},
      {"edit_message", R"({"conversation":"c","message":"m","body":""})", "invalid_message"},
      {"messages", R"({"conversation":"c"})", "not_signed_in"},
      {"me", "{}", "not_signed_in"},
      {"conversations", "{}", "not_signed_in"},
      {"search_messages", R"({"query":"q"})", "not_signed_in"},
      {"call_key", R"({"conversation":"c"})", "not_signed_in"},
      {"accept_key_change", R"({"conversation":"c","device":"u:d","fingerprint":"1"})", "not_signed_in"},
      // An accept names the fingerprint the user was shown.
      {"accept_key_change", R"({"conversation":"c","device":"u:d"})",
       "invalid args `fingerprint` for command `accept_key_change`: command accept_key_change missing required key "
       "fingerprint"},
      {"member_devices", R"({"conversation":"c"})", "not_signed_in"},
      {"remove_held_device", R"({"conversation":"c","device":"u:d","fingerprint":"1"})", "not_signed_in"},
      {"take_back_device", R"({"device":"u:d"})", "not_signed_in"},
      {"remove_held_device", R"({"conversation":"c","device":"u:d"})",
       "invalid args `fingerprint` for command `remove_held_device`: command remove_held_device missing required key fingerprint"},
      {"send_file", R"({"conversation":"c","id":"x","caption":"","expiresIn":null})", "not_signed_in"},
      {"auth_state", "{}", "not_connected"},
      {"sign_in", R"({"password":"p"})", "not_connected"},
      {"first_setup", R"({"password":null,"keyName":"k","platform":null})", "not_connected"},
      {"add_security_key", R"({"name":"  ","platform":true})", "invalid_key_name"},
      {"add_security_key", R"({"name":"Yubi","platform":true})", "key_kind_not_allowed"},
      {"add_security_key", R"({"name":"Yubi","platform":false})", "not_connected"},
      {"open_admin", R"({"code":null})", "not_connected"},
      {"avatar", R"({"user":"u","at":"1"})", "not_connected"},
      {"file_policy", "{}", "not_connected"},
      {"call_ice", "{}", "not_connected"},
      {"call_decline", R"({"conversation":"c"})", "not_connected"},
      {"update_check", "{}", "not_connected"},
      {"update_install", "{}", "not_connected"},
      {"setup_owner",
       R"({"owner":{"display_name":"a","username":"b","email":"c","password":"d","language":"en"}})",
       "setup_not_checked"},
      {"connect", "{}", "this device is not enrolled"},
      {"add_key_here", "{}", "challenge_expired"},
      {"call_fullscreen", R"({"on":true})", "forbidden"},
      {"stage_clipboard", R"({"name":"x"})", "bad_request"},
      {"set_avatar_image", "{}", "bad_request"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.error_of(c.cmd, obj(c.args)), c.error) << c.cmd << " " << c.args;

  // A keyed argument read from a raw body.
  EXPECT_EQ(h.error_of("messages", lib::RawBody{{1, 2}, {}}),
            "invalid args `conversation` for command `messages`: command messages expected a value for key "
            "conversation but the IPC call used a bytes payload");
  // The size limit of an avatar comes before the connection.
  EXPECT_EQ(h.error_of("set_avatar_image", lib::RawBody{Bytes(15728641), {}}), "avatar_too_large");
  // 15 * 1024 * 1024 bytes is the largest size accepted. One byte more is refused above, while
  // this one gets as far as the connection check.
  EXPECT_EQ(h.error_of("set_avatar_image", lib::RawBody{Bytes(15728640), {}}), "not_connected");
  // A long query answers an empty list even when nobody is signed in.
  EXPECT_EQ(h.ok_of("search_messages", Json{{"query", std::string(201, 'q')}}), Json::array());
  // 64 two-byte characters are a valid key name, 65 are not.
  std::string e64, e65;
  // Each character takes two bytes, so 64 of them are 128 bytes. A limit counted in bytes would
  // refuse this name.
  for (int i = 0; i < 64; ++i) e64 += "\xC3\xA9";
  e65 = e64 + "\xC3\xA9";
  // Trimming comes before counting: with its two spaces the name has 66 characters, without them
  // exactly 64. "not_connected" shows that the name was accepted.
  EXPECT_EQ(h.error_of("add_security_key", Json{{"name", " " + e64 + " "}, {"platform", false}}), "not_connected");
  EXPECT_EQ(h.error_of("add_security_key", Json{{"name", e65}, {"platform", false}}), "invalid_key_name");
  // Message bodies count scalar values after trimming Unicode white space.
  std::string body20000;
  for (int i = 0; i < 20000; ++i) body20000 += "\xC3\xA9";
  // The body begins with U+3000, the ideographic space, and ends with a newline. Both are trimmed,
  // which leaves exactly 20000 characters, the most that is allowed; they take 40000 bytes.
  Json send = {{"conversation", "c"}, {"body", "\xE3\x80\x80" + body20000 + "\n"}, {"expiresIn", nullptr}};
  EXPECT_EQ(h.error_of("send_message", send), "not_signed_in");
  // 20001 characters with nothing to trim. The length is checked before the sign-in, so this error
  // replaces "not_signed_in".
  send["body"] = body20000 + "\xC3\xA9";
  EXPECT_EQ(h.error_of("send_message", send), "invalid_message");
}

TEST(UiError, Forms) {
  struct Case {
    kor::Error error;
    std::string text;
  };
  // The page gets a code, or a code and a text joined by the byte 0x1f. A cancelled key gives its
  // code alone, although it has a text. API errors lose any context added on the way and gain a
  // text only when the server sent one. An error without a code is shown whole, with the context
  // in front.
  const Case cases[] = {
      {kor::Error::key({"key_cancelled", "The user cancelled."}), "key_cancelled"},
      {kor::Error::key({"key_pin_blocked", "The PIN is blocked."}), "key_pin_blocked\x1fThe PIN is blocked."},
      {kor::Error::api({403, "not_member", std::nullopt, std::nullopt}), "not_member"},
      {kor::Error::api({403, "not_member", std::nullopt, std::nullopt}).context("sending the message"),
       "not_member"},
      {kor::Error::api({400, "bad", std::string("name"), std::string("too long")}).context("outer"),
       "bad\x1ftoo long"},
      {kor::Error("the file cannot be decrypted with the secrets key of its folder").context("decrypting /p/messages.secret"),
       "decrypting /p/messages.secret: the file cannot be decrypted with the secrets key of its folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::ui_error(c.error), c.text);
}

TEST(Dispatch, AnswersEveryInvocationExactlyOnce) {
  Harness h;
  Answers answers;
  constexpr int kN = 200;
  // With i % 5 each name comes up 40 times in 200 rounds. "nope" is in no table, so 160
  // invocations are handled and 40 are not.
  const char* cmds[] = {"sign_in", "send_message", "get_prefs", "call_ringing", "nope"};
  int handled = 0;
  for (int i = 0; i < kN; ++i) {
    lib::Invocation inv;
    inv.command = cmds[i % 5];
    inv.args = obj(R"({"password":"p","conversation":"c","body":"b"})");
    inv.window = "main";
    inv.reply = answers.reply();
    // The invocation is moved into the handler, so a second reference is needed to answer a
    // command that was not handled. Without that answer the reply would be dropped and report a
    // cancelled task.
    auto keep = inv.reply;
    if (lib::invoke_handler(h.app, std::move(inv))) ++handled;
    else keep->err("Command nope not found");
  }
  ASSERT_TRUE(answers.wait_for(kN));
  // The wait above ends once 200 answers are in. This pause gives a surplus answer time to arrive,
  // so that the exact count can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(answers.m);
  EXPECT_EQ(answers.got.size(), static_cast<size_t>(kN));
  EXPECT_EQ(handled, kN - kN / 5);
}

TEST(Dispatch, AReplyDroppedUnusedAnswersCancelled) {
  Answers answers;
  {
    // The inner scope drops the last reference without an answer having been given, which makes
    // the reply answer for itself. The number set on it appears in the text.
    auto reply = answers.reply();
    reply->set_task_number(7);
  }
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(answers.got[0].ok);
  EXPECT_EQ(std::get<Json>(answers.got[0].value.value), "task 7 was cancelled");
}

// Jobs may block for long, so the pool has to add threads rather than queue behind busy ones. Each
// of the 24 jobs holds its thread until `release`, and a pool of fixed smaller size would never
// start them all.
TEST(BlockingPool, GrowsForJobsThatHoldTheirThread) {
  lib::BlockingPool pool;
  constexpr int kJobs = 24;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kJobs; ++i)
    pool.submit([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  // Polls for up to about 30 seconds and stops as soon as all the jobs have started.
  for (int i = 0; i < 30000 && started < kJobs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An EXPECT rather than an ASSERT: the test must go on to set `release` even when this fails, or
  // the started jobs would spin forever.
  EXPECT_EQ(started.load(), kJobs);  // all run at once: none waits for a free thread
  release = true;
}

TEST(InlineCommands, StateOfCore) {
  Harness h;
  // opened_link answers the deep link once.
  h.core.enroll_link.set("korvale://enroll/kve1.x");
  EXPECT_EQ(h.ok_of("opened_link"), "korvale://enroll/kve1.x");
  // The first call took the link out, so a page that reloads does not open the same link again.
  EXPECT_EQ(h.ok_of("opened_link"), nullptr);
  // add_key_here turns a key step with a setup token into a setup step.
  h.core.sign_in.set(lib::PendingSignIn{lib::PendingKey{"t", std::string("st"), nullptr}});
  EXPECT_EQ(h.ok_of("add_key_here"), nullptr);
  auto step = h.core.sign_in.get();
  // Has to stop the test on failure, because the reads below need a present value of this type.
  ASSERT_TRUE(step && std::holds_alternative<lib::PendingSetupStep>(*step));
  EXPECT_EQ(std::get<lib::PendingSetupStep>(*step).setup_token, "st");
  EXPECT_FALSE(std::get<lib::PendingSetupStep>(*step).needs_password);
  // A TOTP step is dropped.
  h.core.sign_in.set(lib::PendingSignIn{lib::PendingTotp{"t"}});
  EXPECT_EQ(h.error_of("add_key_here"), "challenge_expired");
  // The failed call has also cleared the pending step, so the sign-in cannot be resumed from it.
  EXPECT_FALSE(h.core.sign_in.get().has_value());
  // update_status reports the running version before any check.
  auto u = h.ok_of("update_status");
  EXPECT_EQ(u["installed"], "0.2.41");
  // Comparing the whole text fixes the names and order of the fields, and that unknown values are
  // sent as null instead of being left out.
  EXPECT_EQ(u.dump(),
            R"({"supported":true,"installed":"0.2.41","policy":"","available":null,"status":"","error":null,)"
            R"("last_check":null,"auto_at":null})");
  EXPECT_EQ(h.ok_of("history_status"), nullptr);
  EXPECT_EQ(h.ok_of("call_ringing"), nullptr);
  // A link that does not parse.
  EXPECT_EQ(h.ok_of("inspect_enrollment_link", Json{{"link", "https://example.org"}}).dump(),
            R"({"valid":false,"server_name":null,"user":null,"expired":false})");
  // app_info without an enrollment.
  EXPECT_EQ(h.ok_of("app_info").dump(),
            R"({"version":"0.2.41","platform":"linux","enrolled":false,"status":null,"server_name":null,)"
            R"("server_host":null,"user":null,"device_name":null,"verification_code":null,)"
            R"("key_protection":null,"key_storage":")" + enroll::key_storage_name() +
                R"(","connected":false,"signed_in":false})");
}

TEST(InlineCommands, SignOutWithoutConnectionAndTheCallWindow) {
  Harness h;
  EXPECT_EQ(h.ok_of("sign_out"), nullptr);
  h.shell.add_window("call");
  // The three calls build on one another. Null flips the window from off to on, true leaves it on,
  // and a missing `on` flips it back to off, so null and missing mean the same.
  EXPECT_EQ(h.ok_of("call_fullscreen", Json{{"on", nullptr}}, "call"), true);
  EXPECT_EQ(h.ok_of("call_fullscreen", Json{{"on", true}}, "call"), true);
  EXPECT_EQ(h.ok_of("call_fullscreen", Json::object(), "call"), false);
  // Called from another window it answers null like a success but closes nothing; the window goes
  // away only when it asks for itself.
  EXPECT_EQ(h.ok_of("call_close", Json::object(), "main"), nullptr);
  EXPECT_TRUE(h.shell.has_window("call"));
  EXPECT_EQ(h.ok_of("call_close", Json::object(), "call"), nullptr);
  EXPECT_FALSE(h.shell.has_window("call"));
}

TEST(Staging, ClipboardNamesAndUnstage) {
  Harness h;
  struct Case {
    std::optional<std::string> header;
    std::string name;
  };
  // The name comes percent-decoded from a header. Incomplete or invalid escapes such as "100%" and
  // "%zz" stay as they are, while "%+4" is read as the byte 0x04. A header with raw non-ASCII
  // bytes, or no header, gives "file". Characters unfit for a file name become underscores, as in
  // "a/b:c?.txt".
  const Case cases[] = {
      {std::string("Caf%C3%A9%20%C3%A9t%C3%A9.png"), "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9.png"},
      {std::string("100%"), "100%"},
      {std::string("a%zz.txt"), "a%zz.txt"},
      {std::string("%+4b"), "\x04" "b"},
      {std::string("caf\xC3\xA9"), "file"},
      {std::string("a/b:c?.txt"), "b_c_.txt"},
      {std::nullopt, "file"},
  };
  for (const auto& c : cases) {
    lib::RawBody raw{{'h', 'i'}, {}};
    if (c.header) raw.headers["x-name"] = *c.header;
    auto f = h.ok_of("stage_clipboard", raw);
    // The decoded control byte is replaced as well, so "_b" is the final name. The literal is
    // split because "\x04b" would be read as one longer hex escape.
    std::string expected = c.name == "\x04" "b" ? "_b" : c.name;
    EXPECT_EQ(f["name"], expected) << c.name;
    EXPECT_EQ(f["size"], 2);
    EXPECT_EQ(f["id"].get<std::string>().size(), 16u);
  }
  auto f = h.ok_of("stage_clipboard", lib::RawBody{{1}, {{"x-name", "photo.JPG"}}});
  EXPECT_EQ(f["mime"], "image/jpeg");
  // The seven rows above and the photo make eight staged files; staging adds and does not replace.
  EXPECT_EQ(h.core.staged.get().size(), std::size(cases) + 1);
  EXPECT_EQ(h.ok_of("unstage", Json{{"id", f["id"]}}), nullptr);
  // An unknown id is no error and removes nothing, so the count below goes back by just one, to
  // seven.
  EXPECT_EQ(h.ok_of("unstage", Json{{"id", "nothere"}}), nullptr);
  EXPECT_EQ(h.core.staged.get().size(), std::size(cases));
}

TEST(Staging, DroppedFilesAndFolders) {
  Harness h;
  auto dir = h.root / "drop";
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "a.pdf") << "abc";
  std::ofstream(dir / "b.txt") << "hello";
  // Two files mixed with a folder and a path that does not exist. The last two are left out
  // without an error and the files keep their order, so b.txt with its 5 bytes is entry 1.
  lib::WindowEvent drop{lib::WindowEventKind::Drop, {dir / "a.pdf", dir / "folder", dir / "b.txt", dir / "gone"}};
  lib::on_window_event(h.app, "main", drop);
  auto ev = h.shell.take_events();
  ASSERT_EQ(ev.size(), 2u);
  // Sent first, with false, so the page ends its drag display whether or not anything usable was
  // dropped.
  EXPECT_EQ(ev[0].name, "files-drag");
  EXPECT_EQ(ev[0].payload, false);
  EXPECT_EQ(ev[1].name, "files-dropped");
  ASSERT_EQ(ev[1].payload.size(), 2u);
  EXPECT_EQ(ev[1].payload[0]["name"], "a.pdf");
  EXPECT_EQ(ev[1].payload[0]["mime"], "application/pdf");
  EXPECT_EQ(ev[1].payload[1]["size"], 5);
  lib::on_window_event(h.app, "main", {lib::WindowEventKind::Drop, {dir / "folder"}});
  ev = h.shell.take_events();
  // With no file left after the folder is skipped, "files-dropped" is not sent at all.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "files-drag");
}

TEST(DeepLinks, FirstEnrollmentLinkWins) {
  Harness h;
  h.shell.add_window("main");
  // The prefix has 17 characters, so the link is 4096 long, one more than is accepted.
  std::string long_link = "korvale://enroll/" + std::string(4096 - 17, 'a');
  // The first entry is too long and the second has another scheme, so the third is the first that
  // qualifies. A bare prefix is enough here; its content is not checked at this point.
  lib::handle_enroll_link(h.app, {long_link, "https://x", "korvale://enroll/"});
  EXPECT_EQ(h.core.enroll_link.get(), "korvale://enroll/");
  auto ev = h.shell.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "enroll-link");
  EXPECT_EQ(h.shell.fronted, std::vector<std::string>{"main"});
  // The prefix with "kve1." has 22 characters, which makes a link of 4095, the longest accepted.
  // "First" counts within one call: this later call replaces the link stored before.
  lib::on_deep_link_urls(h.app, R"(["korvale://enroll/kve1.)" + std::string(4095 - 22, 'b') + R"("])");
  EXPECT_EQ(h.core.enroll_link.get()->size(), 4095u);
  // Text that does not parse is ignored and leaves the stored link alone.
  lib::on_deep_link_urls(h.app, "not json");
  EXPECT_EQ(h.core.enroll_link.get()->size(), 4095u);
}

TEST(Logs, CreatedPrivateAndCutAtTheirLimits) {
  Harness h;
  auto profile = h.root / "data" / "profile";
  std::filesystem::create_directories(profile);
  EXPECT_EQ(h.ok_of("call_log", Json{{"line", std::string(2500, 'x')}}), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((profile / "call.log").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line;
  std::getline(std::ifstream(profile / "call.log"), line);
  // A line starts with a field that ends at the first space, followed by the program version and
  // then the message.
  EXPECT_EQ(line.substr(line.find(' ') + 1, 7), "0.2.41 ");
  // The message is one run of x without a space, so what follows the last space is its whole
  // logged length: 2000 of the 2500 sent.
  EXPECT_EQ(line.size() - line.rfind(' ') - 1, 2000u);
  // notify.log of 70000 bytes starts over; call.log of 70000 does not.
  std::ofstream(profile / "notify.log") << std::string(70000, 'n');
  std::ofstream(profile / "call.log", std::ios::trunc) << std::string(70000, 'c');
  // Makes the notification fail, which both returns the error to the page and writes the "not
  // shown" line looked for below.
  h.shell.notification_error = "no notification service";
  EXPECT_EQ(h.error_of("notify", Json{{"title", "t"}, {"body", "b"}, {"sound", false}}), "no notification service");
  EXPECT_EQ(h.ok_of("call_log", Json{{"line", "x"}}), nullptr);
  std::ifstream nf(profile / "notify.log");
  std::string notify_text((std::istreambuf_iterator<char>(nf)), {});
  // Only the new line is left, so the 70000 old bytes were dropped and not merely trimmed.
  EXPECT_LT(notify_text.size(), 100u);
  EXPECT_NE(notify_text.find(" not shown: no notification service\n"), std::string::npos);
  EXPECT_GT(std::filesystem::file_size(profile / "call.log"), 70000u);
  // call.log has a higher limit: it kept growing at 70000 bytes but starts over at 300000.
  std::ofstream(profile / "call.log", std::ios::trunc) << std::string(300000, 'c');
  EXPECT_EQ(h.ok_of("call_log", Json{{"line", "x"}}), nullptr);
  EXPECT_LT(std::filesystem::file_size(profile / "call.log"), 100u);
}

TEST(Logs, ControlCharactersAreEscaped) {
  // Backslashes are doubled, so a real newline and a typed "\n" stay distinguishable in the log.
  // Control characters up to U+009F and the separators U+2028 and U+2029 are escaped; other text,
  // such as the no-break space and the dash, passes unchanged, and an invalid byte becomes U+FFFD.
  // The third text gives its length, 19, because it contains a NUL that would otherwise end it.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ünïcode", "plain text, ünïcode"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {std::string("nul\0bell\a esc\x1b del\x7f", 19), "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
      {"nel\xc2\x85 csi\xc2\x9b nbsp\xc2\xa0", "nel\\u0085 csi\\u009b nbsp\xc2\xa0"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 dash\xe2\x80\x94", "ls\\u2028ps\\u2029 dash\xe2\x80\x94"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lib::log_escape(in), out) << in;
}

TEST(Logs, APageCannotForgeCallLogLines) {
  Harness h;
  auto profile = h.root / "data" / "profile";
  std::filesystem::create_directories(profile);
  EXPECT_EQ(h.ok_of("call_log", Json{{"line", "joined\n1700000000000 0.2.41 call ended\rok"}}), nullptr);
  std::ifstream in(profile / "call.log");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(text.empty());
  // The one newline is the last character, so the message took up a single line however many
  // breaks it contained.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // The text that resembles a log entry of its own stays inside the message, with its breaks shown
  // as visible escapes.
  EXPECT_NE(text.find(" joined\\n1700000000000 0.2.41 call ended\\rok\n"), std::string::npos);
}

}  // namespace
}  // namespace kor::test
