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

// A page as the bridge sees it: the scripts it is asked to run.
struct Page {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> scripts;  // label, script

  lib::Bridge::Eval eval() {
    return [this](const std::string& label, const std::string& script) {
      std::lock_guard l(m);
      scripts.emplace_back(label, script);
      cv.notify_all();
    };
  }
  // The resolve call for request `id`: ok flag and value.
  std::pair<bool, Json> answer(std::uint64_t id) {
    std::string prefix = "window.__KOR_IPC__.resolve(" + std::to_string(id) + ",";
    std::unique_lock l(m);
    std::string found;
    cv.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& [_, s] : scripts)
        if (s.rfind(prefix, 0) == 0) {
          found = s;
          return true;
        }
      return false;
    });
    if (found.empty()) return {false, Json("<no answer>")};
    std::string rest = found.substr(prefix.size());
    bool ok = rest.rfind("true,", 0) == 0;
    rest = rest.substr(rest.find(',') + 1);  // bytes flag
    rest = rest.substr(rest.find(',') + 1);
    rest.pop_back();  // ")"
    // a value is JSON.parse("<its JSON text>"), bytes their base64 string
    if (rest.rfind("JSON.parse(", 0) == 0) {
      rest = rest.substr(std::string("JSON.parse(").size());
      rest.pop_back();
      return {ok, kor::json::parse_ordered(kor::json::parse_ordered(rest).get<std::string>())};
    }
    return {ok, kor::json::parse_ordered(rest)};
  }
  std::vector<std::string> events_for(const std::string& label) {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& [lab, s] : scripts)
      if (lab == label && s.rfind("window.__KOR_IPC__.event(", 0) == 0) out.push_back(s);
    return out;
  }
};

std::string msg(std::uint64_t id, const std::string& cmd, const std::string& args = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + "\"" + (args.empty() ? "" : ",\"args\":" + args) + "}";
}

TEST(Bridge, PermissionsPerWindowAndPage) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.eval());
  struct Case {
    std::string window;
    bool local;
    std::string cmd;
    std::string error;
  };
  const Case cases[] = {
      {"call", true, "send_message", "invalid_message"},
      {"incoming", true, "send_message", "invalid_message"},
      {"admin", true, "send_message", "Command send_message not allowed by ACL"},
      {"admin", true, "get_prefs", "Command get_prefs not allowed by ACL"},
      {"main", false, "send_message", "Command send_message not allowed by ACL"},
      {"main", true, "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"main", true, "plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      {"main", true, "plugin:notification|notify", "Command plugin:notification|notify not allowed by ACL"},
      {"main", true, "Conversations", "Command Conversations not found"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    bridge.on_message(c.window, c.local, msg(++id, c.cmd, R"({"conversation":"c","body":" "})"));
    auto [ok, value] = page.answer(id);
    EXPECT_FALSE(ok) << c.cmd;
    EXPECT_EQ(value, c.error) << c.window << " " << c.cmd;
  }
  // The event commands pass in every front-end window.
  bridge.on_message("incoming", true, msg(++id, "plugin:event|listen", R"({"event":"x","target":{"kind":"Any"},"handler":9})"));
  EXPECT_TRUE(page.answer(id).first);
}

TEST(Bridge, CommandsEventsAndRawBodies) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.eval());
  // A listener in "main" and one in "call".
  bridge.on_message("main", true, msg(1, "plugin:event|listen", R"({"event":"prefs-changed","target":{"kind":"Any"},"handler":42})"));
  auto [ok1, id1] = page.answer(1);
  ASSERT_TRUE(ok1);
  bridge.on_message("call", true, msg(2, "plugin:event|listen", R"({"event":"prefs-changed","target":{"kind":"Any"},"handler":7})"));
  ASSERT_TRUE(page.answer(2).first);
  // The shell's emits go through the bridge.
  bridge.emit_all("prefs-changed", Json{{"theme", "light"}});
  bridge.emit_to("call", "prefs-changed", Json(nullptr));
  ASSERT_EQ(page.events_for("main").size(), 1u);
  std::string sent = R"({"event":"prefs-changed","id":)" + id1.dump() + R"(,"payload":{"theme":"light"}})";
  EXPECT_EQ(page.events_for("main")[0], "window.__KOR_IPC__.event(42,JSON.parse(" + Json(sent).dump() + "))");
  EXPECT_EQ(page.events_for("call").size(), 2u);
  // Unlisten ends delivery to that window only.
  bridge.on_message("main", true, msg(3, "plugin:event|unlisten", R"({"event":"prefs-changed","eventId":)" + id1.dump() + "}"));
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
  EXPECT_EQ(staged["name"], "a b.png");
  EXPECT_EQ(staged["size"], 2);
  // Messages that are not the bridge's are ignored.
  bridge.on_message("main", true, "hello");
  bridge.on_message("main", true, R"({"id":"x","cmd":"app_info"})");
}

TEST(Bridge, AnswersForAReplacedPageAreDropped) {
  Harness h;
  Page page;
  lib::Bridge bridge(h.app, page.eval());
  std::promise<void> release;
  auto released = release.get_future().share();
  h.shell.on_pick = [released] { released.wait(); };
  bridge.on_message("main", true, msg(1, "pick_files"));
  bridge.forget_window("main");  // the page reloads while the dialog is open
  release.set_value();
  bridge.on_message("main", true, msg(2, "pick_files"));
  EXPECT_EQ(page.answer(2), std::make_pair(true, Json::array()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(page.m);
  for (auto& [_, script] : page.scripts) EXPECT_EQ(script.find("resolve(1,"), std::string::npos) << script;
}

}  // namespace
}  // namespace kor::test
