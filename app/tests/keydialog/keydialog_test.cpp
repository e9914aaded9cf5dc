/*
 * Checks the exchange between a UiKeyPrompt, which asks for a security key PIN and reports key
 * states, and the KeyDialog it shares with the commands that answer. A PIN request emits "key-pin"
 * and blocks its own thread until the test's thread calls key_pin or key_cancel, a newer request
 * replaces it, or its wait runs out. A Recorder stands in for the window and keeps the emitted
 * events, which also tell the tests when a request is ready to be answered. The last test covers
 * the prompt's log file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "commands/keydialog.hpp"

using namespace kor;
using namespace kor::lib;
using namespace std::chrono_literals;

namespace {

// Records the emitted events.
struct Recorder {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;  // event, compact payload
  bool fail = false;

  // The returned function holds a bare pointer to this Recorder, so the Recorder must outlive
  // every prompt that was given it.
  EmitFn fn() {
    return [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard<std::mutex> lk(m);
      // Throws before the event is stored, so count() does not see a failed emit.
      if (fail) throw std::runtime_error("no window");
      events.emplace_back(event, payload.dump());
    };
  }
  std::size_t count(const std::string& event) {
    std::lock_guard<std::mutex> lk(m);
    std::size_t n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
};

// Prompts emit into `shell`, so the fixture must be declared before the futures of ask(): a
// std::async future blocks in its destructor until pin() has returned, and by then `shell` must
// still exist.
struct Fixture {
  Recorder shell;
  KeyDialogRef dialog = std::make_shared<KeyDialog>();
  std::shared_ptr<UiKeyPrompt> prompt(std::chrono::milliseconds wait = UiKeyPrompt::kPinWait) {
    return std::make_shared<UiKeyPrompt>(shell.fn(), dialog, std::nullopt, wait);
  }
  // Starts a PIN request and waits until its sender is in place.
  std::future<std::optional<SecretString>> ask(std::shared_ptr<UiKeyPrompt> p, std::size_t pins_before) {
    // launch::async matters: a deferred call would run only at get(), and the loop below would
    // wait for an event nobody sends.
    auto f = std::async(std::launch::async, [p] { return p->pin(PinRequest{}); });
    // `pins_before` is the number of "key-pin" events already recorded. The loop gives up after
    // 30000 sleeps of 1 ms, at least 30 s, without failing by itself.
    for (int i = 0; i < 30000 && shell.count("key-pin") <= pins_before; ++i) std::this_thread::sleep_for(1ms);
    return f;
  }
};

std::string str(const std::optional<SecretString>& s) { return s ? std::string(s->begin(), s->end()) : "<none>"; }

}  // namespace

TEST(KeyDialog, StatusWordsAndPinPayload) {
  // 6 and 255 lie past the last state, 5, and fall back to "insert", the word for 0.
  const std::pair<int, const char*> words[] = {{0, "insert"}, {1, "working"},          {2, "touch"},
                                               {3, "fingerprint"}, {4, "fingerprint_retry"}, {5, "done"},
                                               {6, "insert"}, {255, "insert"}};
  for (auto [v, w] : words) EXPECT_STREQ(status_word(static_cast<KeyStatus>(v)), w) << v;

  PinRequest r;
  r.retries = 8;
  EXPECT_EQ(pin_payload(r).dump(),
            R"({"new":false,"retries":8,"wrong":false,"min_length":4,"fingerprint_blocked":false})");
  PinRequest n;
  // `retries` stays unset here and must come out as null, not as 0.
  n.new_pin = true;
  n.wrong = true;
  n.min_length = 6;
  n.fingerprint_blocked = true;
  EXPECT_EQ(pin_payload(n).dump(),
            R"({"new":true,"retries":null,"wrong":true,"min_length":6,"fingerprint_blocked":true})");

  Fixture fx;
  fx.prompt()->status(KeyStatus::touch);
  ASSERT_EQ(fx.shell.events.size(), 1u);
  EXPECT_EQ(fx.shell.events[0].first, "key-status");
  EXPECT_EQ(fx.shell.events[0].second, "\"touch\"");
}

TEST(KeyDialog, PinAnsweredCancelledOrNull) {
  {
    Fixture fx;
    auto f = fx.ask(fx.prompt(), 0);
    EXPECT_TRUE(fx.dialog->pin_waiting());
    fx.dialog->key_pin(SecretString("1234"));
    EXPECT_EQ(str(f.get()), "1234");
    EXPECT_FALSE(fx.dialog->pin_waiting());
    EXPECT_FALSE(fx.dialog->cancelled());
  }
  {
    Fixture fx;
    auto f = fx.ask(fx.prompt(), 0);
    // A null answer ends the request like a cancel does, but leaves the cancelled flag alone.
    fx.dialog->key_pin(std::nullopt);
    EXPECT_EQ(str(f.get()), "<none>");
    EXPECT_FALSE(fx.dialog->cancelled());
  }
  {
    Fixture fx;
    auto p = fx.prompt();
    auto f = fx.ask(p, 0);
    fx.dialog->key_cancel();
    EXPECT_EQ(str(f.get()), "<none>");
    EXPECT_TRUE(p->is_cancelled());
    // The next authenticator clears the flag.
    auto a = lib::authenticator(fx.shell.fn(), fx.dialog, std::nullopt);
    EXPECT_FALSE(p->is_cancelled());
  }
}

TEST(KeyDialog, CommandsWithoutRequestChangeOnlyTheFlag) {
  Fixture fx;
  fx.dialog->key_pin(SecretString("1234"));
  EXPECT_FALSE(fx.dialog->pin_waiting());
  EXPECT_FALSE(fx.dialog->cancelled());
  fx.dialog->key_cancel();
  EXPECT_TRUE(fx.dialog->cancelled());
  EXPECT_FALSE(fx.dialog->pin_waiting());
}

TEST(KeyDialog, NewerRequestReplacesOlderAndKeepsItsSlot) {
  Fixture fx;
  auto first = fx.ask(fx.prompt(), 0);
  // Passes 1 because the first request has already recorded one "key-pin"; with 0, ask() could
  // return before the second request is in place.
  auto second = fx.ask(fx.prompt(), 1);
  // The first ends with no PIN as soon as the second's sender is in place.
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(str(first.get()), "<none>");
  // The end of the first request leaves the second one answerable.
  EXPECT_TRUE(fx.dialog->pin_waiting());
  fx.dialog->key_pin(SecretString("5678"));
  EXPECT_EQ(str(second.get()), "5678");
}

TEST(KeyDialog, UnansweredRequestEndsWithoutPin) {
  Fixture fx;
  fx.shell.fail = true;  // a failing emit does not stop the wait
  auto p = fx.prompt(150ms);
  auto start = std::chrono::steady_clock::now();
  // Called directly, not through ask(), which would wait its full 30 s for an event the failing
  // recorder never stores.
  EXPECT_EQ(str(p->pin(PinRequest{})), "<none>");
  // Only a lower bound: it shows that the failed emit did not cut the wait short, and a slow
  // machine cannot break it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_FALSE(fx.dialog->pin_waiting());
}

TEST(KeyDialog, LogLinesAppendWithSecondsAndMissingFolderIsIgnored) {
  auto dir = std::filesystem::temp_directory_path() / ("kor-keylog-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Recorder shell;
  auto dialog = std::make_shared<KeyDialog>();
  // Cut to whole seconds like the stamps in the log, so a line written within the same second
  // still passes the >= below.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  UiKeyPrompt p(shell.fn(), dialog, dir / "security-key.log");
  p.log("security key: PIN set");
  p.log("security key: signed in");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "security-key.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir / "security-key.log");
  std::string l1, l2, rest;
  std::getline(in, l1);
  std::getline(in, l2);
  // A third read must fail: two calls of log() give exactly two lines.
  EXPECT_FALSE(std::getline(in, rest));
  // Splits at the first space only, since the message has spaces too: the seconds stand before it,
  // "security key: PIN set" after it.
  auto sp = l1.find(' ');
  ASSERT_NE(sp, std::string::npos);
  EXPECT_GE(std::stoll(l1.substr(0, sp)), before);
  EXPECT_EQ(l1.substr(sp + 1), "security key: PIN set");
  EXPECT_EQ(l2.substr(l2.find(' ') + 1), "security key: signed in");

  UiKeyPrompt missing(shell.fn(), dialog, dir / "gone" / "security-key.log");
  missing.log("nothing");  // no folder: silently nothing
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  std::filesystem::remove_all(dir);
}
