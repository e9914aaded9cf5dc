/*
 * Covers what the updater remembers between checks and how that steers it. The saved record goes
 * through JSON and a file, the log rotates beside it, and judge_offer and accept_release read and
 * change the same Saved object. Times are passed in as arguments, so the policy results are exact
 * sums.
 */
#include "update/state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kor_test/temp_tree.hpp"
#include "update/check.hpp"
#include "util/atomic_file.hpp"

namespace kor::update {
namespace {

namespace fs = std::filesystem;

using kor::test::TempTree;

TEST(UpdateState, ReadsAndWritesTheStateFile) {
  Saved s{1740821400, std::make_pair(std::string("2.10.0"), std::int64_t{5}), Failure{"2.10.0", 7, "boom"}};
  EXPECT_EQ(saved_json(s),
            R"({"last_accepted":1740821400,"first_seen":["2.10.0",5],"failed":{"version":"2.10.0","at":7,"error":"boom"}})");
  EXPECT_EQ(parse_saved(saved_json(s)), s);
  EXPECT_EQ(parse_saved(R"( {"other":1, "last_accepted": 3} )").last_accepted, 3);
  // One bad or repeated field discards the whole record, even its valid parts, and gives the
  // defaults.
  for (const char* bad : {"{}", "", R"({"last_accepted":"x"})", R"({} {})", R"({"failed":{"version":"v","at":1}})",
                          R"({"first_seen":["v"]})", R"({"last_accepted":1,"last_accepted":2})"})
    EXPECT_EQ(parse_saved(bad), Saved{}) << bad;

  TempTree d;
  fs::path state = d.path / kStateFile;
  EXPECT_EQ(load_saved(state), Saved{});
  store_saved(s, state);
  EXPECT_EQ(load_saved(state), s);
  // The callback edits the stored record, so last_accepted must survive clearing the failure.
  update_saved(state, [](Saved& v) { v.failed.reset(); });
  EXPECT_FALSE(load_saved(state).failed);
  EXPECT_EQ(load_saved(state).last_accepted, 1740821400);
}

TEST(UpdateLog, LineFormAndRotation) {
  EXPECT_EQ(log_time(std::int64_t{1740819907} * 1000000000 + 250000000), "2025-03-01 9:05:07.25 +00:00:00");
  EXPECT_EQ(log_time(std::int64_t{1740819907} * 1000000000), "2025-03-01 9:05:07.0 +00:00:00");
  TempTree d;
  fs::path state = d.path / kStateFile;
  {
    std::ofstream(d.path / kLogFile) << std::string(kLogRotateBytes, 'x');
  }
  // A file of exactly kLogRotateBytes is not yet rotated. This line takes it over the limit, so
  // the next call moves it away before writing.
  log_as(state, "1.2.3", "first");
  EXPECT_FALSE(fs::exists(d.path / kOldLogFile));
  EXPECT_GT(fs::file_size(d.path / kLogFile), kLogRotateBytes);
  log_as(state, "1.2.3", "second");
  EXPECT_TRUE(fs::exists(d.path / kOldLogFile));
  std::string text = fsx::read_file(d.path / kLogFile);
  EXPECT_NE(text.find(" 1.2.3 second\n"), std::string::npos);
  EXPECT_EQ(text.find("first"), std::string::npos);
}

Release offering(const std::string& severity) {
  Release r;
  r.severity = severity;
  r.published = Instant{1000, 0};
  return r;
}

TEST(UpdatePolicy, InstallTimes) {
  ReleasePackage p{{2, 10, 0}, "f", std::string(64, 'a'), 1};
  // Milliseconds, like the delay constants added to it.
  const std::int64_t T = 1000000;
  struct Case {
    const char* severity;
    std::optional<std::string> policy;  // nullopt: the policy could not be read
    std::optional<std::int64_t> auto_at;
  } cases[] = {
      {"normal", "user", T + kInstallDelayMs}, {"normal", "", T + kInstallDelayMs},
      {"normal", "other", T + kInstallDelayMs}, {"normal", "auto", T},
      {"normal", "it", std::nullopt},          {"security", "it", T},
      {"critical", "user", T},                 {"normal", std::nullopt, std::nullopt},
      {"security", std::nullopt, T},
  };
  // Security and critical releases install at once under any listed policy, even an unread one.
  // Normal ones wait, except under auto, and get no time under it or an unread policy.
  for (const auto& c : cases) {
    Saved s;
    Offer o = judge_offer(offering(c.severity), p, c.policy, s, T);
    EXPECT_EQ(o.auto_at, c.auto_at) << c.severity << " " << c.policy.value_or("(unread)");
    EXPECT_EQ(s.first_seen, std::make_pair(std::string("2.10.0"), T));
  }
  // The first sighting counts across checks; another version restarts it.
  Saved s;
  judge_offer(offering("normal"), p, "user", s, T);
  // Seen again 50 ms later, the wait still runs from T; version 2.10.1 below starts its own.
  EXPECT_EQ(judge_offer(offering("normal"), p, "user", s, T + 50).auto_at, T + kInstallDelayMs);
  ReleasePackage newer = p;
  newer.version.patch = 1;
  EXPECT_EQ(judge_offer(offering("normal"), newer, "user", s, T + 50).auto_at, T + 50 + kInstallDelayMs);
  // A failed install of the same version backs off and shows its text.
  Saved f;
  f.failed = Failure{"2.10.0", T, "broken"};
  Offer o = judge_offer(offering("security"), p, "user", f, T + 10);
  // The backoff counts from the failure at T, not from this check at T + 10, and holds back even a
  // security release.
  EXPECT_EQ(o.auto_at, T + kFailureBackoffMs);
  EXPECT_EQ(o.error, "broken");
  Offer it = judge_offer(offering("normal"), p, "it", f, T + 10);
  EXPECT_EQ(it.auto_at, std::nullopt);
  EXPECT_EQ(it.error, "broken");
  f.failed->version = "2.9.0";
  EXPECT_EQ(judge_offer(offering("security"), p, "user", f, T + 10).error, std::nullopt);
}

TEST(UpdatePolicy, AntiRollback) {
  Saved s;
  s.last_accepted = 1000;
  Release r = offering("normal");
  accept_release(r, s);  // equal passes
  // One nanosecond short of second 1000 is still older, so it is refused and the saved value
  // stays.
  r.published = Instant{999, 999999999};
  EXPECT_THROW(accept_release(r, s), UpdateError);
  EXPECT_EQ(s.last_accepted, 1000);
  // Second 253402300800 is the start of year 10000. Since it sets no bound, the release is
  // accepted and its 999 replaces it.
  s.last_accepted = 253402300800;  // beyond year 9999: ignored
  accept_release(r, s);
  EXPECT_EQ(s.last_accepted, 999);
}

}  // namespace
}  // namespace kor::update
