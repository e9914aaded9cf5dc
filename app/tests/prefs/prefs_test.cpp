/*
 * Exercises reading, sanitising, storing and announcing the preferences kept in one prefs.json.
 * Most tests go through the get_prefs and set_prefs commands of a new Harness and compare the
 * answer with kDefaults, changed in at most one key. A write has to end in a complete file and one
 * "prefs-changed" event, or in an error with no event. The last test bypasses the commands and
 * lets two processes store at once while the file is read.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../dispatch/harness.hpp"
#include "kor_test/processes.hpp"
#include "state/prefs.hpp"

namespace kor::test {
namespace {

using lib::Json;

// The full set returned when nothing valid is stored. A new preference has to be added here too,
// since whole objects are compared. PrettyFileForm relies on the same first and last keys.
const char* kDefaults =
    R"({"theme":"","language":"","notifications":true,"notification_preview":false,"sounds":true,)"
    R"("start_at_login":false,"minimize_to_tray":true,"compact_mode":false,"audio_input":"","audio_output":"",)"
    R"("video_input":"","echo_cancellation":true,"noise_suppression":true,"auto_gain":true,"output_volume":100,)"
    R"("video_quality":"hd","mirror_self":true,"screen_content":"detail"})";

TEST(Prefs, ReadingTheFile) {
  struct Case {
    // Empty means that no file exists. Broken text gives the defaults as a whole: with "x" after
    // the closing brace, sounds stays true although the part before it says false. An unknown key
    // is ignored and the known ones still count.
    std::optional<std::string> file;
    std::string changed_key;  // empty: all defaults
    Json changed_value;
  };
  const Case cases[] = {
      {std::nullopt, "", nullptr},
      {R"({"sounds": false})", "sounds", false},
      {R"({"sounds": false, "extra": 1})", "sounds", false},
      {R"({"output_volume": 300})", "", nullptr},
      {R"({"output_volume": 180})", "output_volume", 100},
      {R"({"sounds": false, "sounds": true})", "", nullptr},
      {R"({"sounds": false} x)", "", nullptr},
      {"not json", "", nullptr},
      {R"({"theme": "Light"})", "", nullptr},
      {R"({"theme": "pearl"})", "theme", "pearl"},
      {R"({"video_quality": "HD"})", "", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    auto path = h.root / "config" / "prefs.json";
    if (c.file) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << *c.file;
    }
    Json expected = Json::parse(kDefaults);
    if (!c.changed_key.empty()) expected[c.changed_key] = c.changed_value;
    EXPECT_EQ(h.ok_of("get_prefs").dump(), expected.dump()) << c.file.value_or("<none>");
    // Reading must not create the file, nor remove one it could not use.
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value());
  }
}

TEST(Prefs, WritingSanitisesAndAnnounces) {
  struct Case {
    // A partial set: keys left out are stored with their defaults. Names are matched exactly, so
    // "Light" is no theme and becomes empty, while a volume of 250 is brought down to 100.
    std::string set;
    std::string key;
    Json stored;
  };
  // Device ids may have up to 200 characters: 200 are kept, 201 become empty. A space or a
  // non-ASCII letter also empties the id, as "cam 1" shows.
  const std::string dev200(200, '!'), dev201(201, 'a');
  const Case cases[] = {
      {R"({"output_volume": 250})", "output_volume", 100},
      {R"({"theme": "Light"})", "theme", ""},
      {R"({"theme": "midnight"})", "theme", "midnight"},
      {R"({"video_quality": "HD"})", "video_quality", "hd"},
      {R"({"screen_content": ""})", "screen_content", "detail"},
      {R"({"language": "de"})", "language", ""},
      {R"({"audio_input": ")" + dev200 + "\"}", "audio_input", dev200},
      {R"({"audio_input": ")" + dev201 + "\"}", "audio_input", ""},
      {R"({"video_input": "cam 1"})", "video_input", ""},
      {R"({"audio_output": "caf\u00e9"})", "audio_output", ""},
      {R"({})", "", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.ok_of("set_prefs", Json{{"prefs", Json::parse(c.set)}}), nullptr);
    Json expected = Json::parse(kDefaults);
    if (!c.key.empty()) expected[c.key] = c.stored;
    auto ev = h.shell.take_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "prefs-changed");
    // The event carries the complete sanitised set, not the partial one that was sent, so
    // listeners need not ask again.
    EXPECT_EQ(ev[0].payload.dump(), expected.dump()) << c.set;
    EXPECT_EQ(h.ok_of("get_prefs").dump(), expected.dump()) << c.set;
    // A file left over from writing would show up here under another name.
    for (auto& entry : std::filesystem::directory_iterator(h.root / "config"))
      EXPECT_EQ(entry.path().filename(), "prefs.json");
  }
}

TEST(Prefs, PrettyFileForm) {
  Harness h;
  h.ok_of("set_prefs", Json{{"prefs", {{"theme", "light"}}}});
  std::ifstream in(h.root / "config" / "prefs.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.substr(0, 22), "{\n  \"theme\": \"light\",\n");
  EXPECT_EQ(text.substr(text.size() - 30), "  \"screen_content\": \"detail\"\n}");
}

TEST(Prefs, UnwritableFileFailsWithItsTextAndLeavesNoTemporary) {
  Harness h;
  std::filesystem::create_directories(h.root / "config" / "prefs.json" / "in-the-way");  // a folder in the way
  auto err = h.error_of("set_prefs", Json{{"prefs", Json::object()}});
  EXPECT_EQ(err, "Is a directory");
  // The change was not stored, so it must not be announced either.
  EXPECT_TRUE(h.shell.take_events().empty());
  for (auto& entry : std::filesystem::directory_iterator(h.root / "config"))
    EXPECT_EQ(entry.path().filename(), "prefs.json");
}

TEST(Prefs, TwoProcessesWritingAtOnceNeitherTearNorFail) {
  auto root = fresh_dir("prefs-race");
  FakeShell shell{root};
  lib::Prefs a, b;
  // The longest id accepted, with different letters, so that a mixture of the two writes would
  // match neither text.
  a.audio_input = std::string(200, 'a');
  b.audio_input = std::string(200, 'b');
  b.theme = "dark";
  auto text_of = [&](const lib::Prefs& p) {
    lib::store_prefs(shell, p);
    std::ifstream in(root / "config" / "prefs.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Stores b and then a, so the file already holds a complete text when the race starts and a
  // reader cannot find it missing at first.
  const std::string text_b = text_of(b), text_a = text_of(a);
  int reads = 0, torn = 0;
  int failed = race_processes({[&] { lib::store_prefs(shell, a); return true; },
                               [&] { lib::store_prefs(shell, b); return true; }},
                              60, [&] {
                                std::ifstream in(root / "config" / "prefs.json");
                                std::string text((std::istreambuf_iterator<char>(in)), {});
                                ++reads;
                                // A missing, empty or partly written file equals neither text and
                                // is counted too.
                                if (text != text_a && text != text_b) ++torn;
                              });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (auto& entry : std::filesystem::directory_iterator(root / "config"))
    EXPECT_EQ(entry.path().filename(), "prefs.json");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kor::test
