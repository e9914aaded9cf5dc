/*
 * Plays the part of a page towards lib::Bridge: JSON requests go in through on_message, and Page
 * records what the bridge delivers back. Deliveries can come from other threads, so Page guards
 * its list with a mutex and answer() waits on a condition variable for the reply with the wanted
 * request id. The delivery callback holds a pointer to Page, so each test declares the Page before
 * the Bridge and it is destroyed after it. The tests cover permissions by window, event listeners,
 * raw bodies and answers that arrive after a page was replaced.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "harness.hpp"
#include "bridge/acl.hpp"
#include "bridge/bridge.hpp"
#include "util/json.hpp"

namespace kor::test {
namespace {

using lib::Json;

// A page as the bridge sees it: the calls of its receiver, each with the
// arguments it would get.
struct Page {
  struct Call {
    std::string label;
    std::string receiver;
    Json args;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;

  // Arguments are parsed on arrival, so the tests compare JSON values rather than text. The lock
  // covers the append because readers walk the same vector.
  lib::Bridge::Deliver deliver() {
    return [this](const std::string& label, lib::Bridge::PageCall call) {
      std::lock_guard l(m);
      calls.push_back({label, call.receiver, kor::json::parse_ordered(call.arguments)});
      cv.notify_all();
    };
  }
  // The answer to request `id`: ok flag and value (bytes as their base64 text).
  std::pair<bool, Json> answer(std::uint64_t id) {
    // Waits up to ten seconds, scanning the list again after each wake-up. A "resolve" call
    // carries the id at position 0, the ok flag at 1 and the value at 3. `found` points into the
    // vector, which stays valid because the lock is held from the successful scan until the
    // return; an append in between could move the elements.
    std::unique_lock l(m);
    const Call* found = nullptr;
    cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& c : calls)
        if (c.receiver == "resolve" && c.args.at(0) == id) found = &c;
      return found != nullptr;
    });
    if (!found) return {false, Json("<no answer>")};
    return {found->args.at(1).get<bool>(), found->args.at(3)};
  }
  // The events delivered to window `label`: handler and message.
  std::vector<Json> events_for(const std::string& label) {
    std::lock_guard l(m);
    std::vector<Json> out;
    for (auto& c : calls)
      if (c.label == label && c.receiver == "event") out.push_back(c.args);
    return out;
  }
};

// Pastes `args` in as ready JSON and escapes nothing, so callers pass well-formed text. Without
// args the key is left out: msg(4, "app_info") gives {"id":4,"cmd":"app_info"}.
std::string msg(std::uint64_t id, const std::string& cmd, const std::string& args = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + "\"" + (args.empty() ? "" : ",\"args\":" + args) + "}";
}

TEST(Bridge, PermissionsPerWindowAndPage) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.deliver());
  struct Case {
    std::string window;
    bool local;
    std::string cmd;
    std::string error;
  };
  // Every row is sent with the same blank message body. "invalid_message" therefore means that the
  // request passed the permission check and reached the command, while the other errors come from
  // before it.
  const Case cases[] = {
      {"call", true, "send_message", "invalid_message"},
      {"incoming", true, "send_message", "invalid_message"},
      {"admin", true, "send_message", "Command send_message not allowed by ACL"},
      {"admin", true, "get_prefs", "Command get_prefs not allowed by ACL"},
      {"main", false, "send_message", "Command send_message not allowed by ACL"},
      {"main", true, "shell:window.close", "Command shell:window.close not allowed by ACL"},
      {"main", true, "shell:dialog.open", "Command shell:dialog.open not allowed by ACL"},
      {"main", true, "shell:notification.notify", "Command shell:notification.notify not allowed by ACL"},
      {"main", true, "Conversations", "Command Conversations not found"},
  };
  // Incremented before use, so ids start at 1 and none repeats; answer() could otherwise pick up
  // an earlier row's reply.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    bridge.on_message(c.window, c.local, msg(++id, c.cmd, R"({"conversation":"c","body":" "})"));
    auto [ok, value] = page.answer(id);
    EXPECT_FALSE(ok) << c.cmd;
    EXPECT_EQ(value, c.error) << c.window << " " << c.cmd;
  }
  // The event commands pass in every front-end window.
  bridge.on_message("incoming", true, msg(++id, "shell:event.listen", R"({"event":"x","target":{"kind":"Any"},"handler":9})"));
  EXPECT_TRUE(page.answer(id).first);
}

TEST(Bridge, CommandsEventsAndRawBodies) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.deliver());
  // A listener in "main" and one in "call".
  bridge.on_message("main", true, msg(1, "shell:event.listen", R"({"event":"prefs-changed","target":{"kind":"Any"},"handler":42})"));
  // The value of a listen request is the listener's id. It comes back in each delivered event and
  // is what unlisten needs.
  auto [ok1, id1] = page.answer(1);
  ASSERT_TRUE(ok1);
  bridge.on_message("call", true, msg(2, "shell:event.listen", R"({"event":"prefs-changed","target":{"kind":"Any"},"handler":7})"));
  ASSERT_TRUE(page.answer(2).first);
  // The shell's emits go through the bridge.
  bridge.emit_all("prefs-changed", Json{{"theme", "light"}});
  bridge.emit_to("call", "prefs-changed", Json(nullptr));
  ASSERT_EQ(page.events_for("main").size(), 1u);
  Json sent = Json::array({42, {{"event", "prefs-changed"}, {"id", id1}, {"payload", {{"theme", "light"}}}}});
  EXPECT_EQ(page.events_for("main")[0], sent);
  // One from emit_all and one from the emit addressed to "call"; "main" saw just the first.
  EXPECT_EQ(page.events_for("call").size(), 2u);
  // Unlisten ends delivery to that window only.
  bridge.on_message("main", true, msg(3, "shell:event.unlisten", R"({"event":"prefs-changed","eventId":)" + id1.dump() + "}"));
  ASSERT_TRUE(page.answer(3).first);
  bridge.emit_all("prefs-changed", Json(nullptr));
  EXPECT_EQ(page.events_for("main").size(), 1u);
  EXPECT_EQ(page.events_for("call").size(), 3u);
  // A task command and an inline one.
  bridge.on_message("main", true, msg(4, "app_info"));
  auto [ok4, info] = page.answer(4);
  EXPECT_TRUE(ok4);
  EXPECT_EQ(info["version"], "0.2.41");
  bridge.on_message("main", true, msg(5, "sign_in", R"({"password":"p"})"));
  EXPECT_EQ(page.answer(5), std::make_pair(false, Json("not_connected")));
  // A raw body with its header.
  bridge.on_message("main", true, R"({"id":6,"cmd":"stage_clipboard","bytes":"aGk=","headers":{"X-Name":"a%20b.png"}})");
  auto [ok6, staged] = page.answer(6);
  EXPECT_TRUE(ok6);
  // The header name is matched without regard to case and its value is percent-decoded. The size
  // below counts the decoded bytes, not the four base64 characters.
  EXPECT_EQ(staged["name"], "a b.png");
  EXPECT_EQ(staged["size"], 2);
  // Messages that are not the bridge's are ignored.
  bridge.on_message("main", true, "hello");
  bridge.on_message("main", true, R"({"id":"x","cmd":"app_info"})");
}

TEST(Bridge, AnswersForAReplacedPageAreDropped) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.deliver());
  std::promise<void> release;
  // A shared future lets the picker callback be copied and called twice: the first pick blocks
  // until the release, the second finds it already released and returns at once.
  auto released = release.get_future().share();
  h.shell.on_pick = [released] { released.wait(); };
  bridge.on_message("main", true, msg(1, "pick_files"));
  bridge.forget_window("main");  // the page reloads while the dialog is open
  // Released only after forget_window, so the first answer is certain to come when its page is
  // already gone.
  release.set_value();
  bridge.on_message("main", true, msg(2, "pick_files"));
  EXPECT_EQ(page.answer(2), std::make_pair(true, Json::array()));
  // Leaves time for a late answer to request 1 to show up before the list is searched for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(page.m);
  for (auto& c : page.calls) EXPECT_NE(c.args.at(0), 1) << c.args.dump();
}

}  // namespace
}  // namespace kor::test
