// What a failed enrollment leaves on disk, step by step.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "enroll/devicestate.hpp"
#include "enroll/enrollment.hpp"
#include "org.hpp"
#include "kor_tunnel_link.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::test;
namespace fs = std::filesystem;

namespace {

// Each case starts with these files holding "old". Cases without their own `more` check expect the
// whole set to be still there or the whole set to be gone, so a partly cleared folder fails.
const char* const kLeftovers[] = {"wireguard.secret", "mls.secret", "messages.secret", "history.secret",
                                  "secrets.se"};

// A file that cannot be opened reads as an empty string, so a missing file looks like an empty
// one. Callers that care about the difference check existence first.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary that closes at the end of the statement, so the content is on disk
// before enrollment looks at it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The state expected of device.key, which starts as "old key": the same bytes, no file, or a file
// with other content.
enum class Key { Untouched, Absent, New };
// Applies to the kLeftovers files as a group, and is not consulted when a case brings its own
// `more` check.
enum class Old { Kept, Gone };

struct Case {
  const char* name;
  std::function<std::string(Org&)> link;        // the link to enroll with
  std::function<void(Org&, const fs::path&)> prepare;  // faults, files
  // Compared as a prefix. When empty, any failure is accepted, which suits errors whose text comes
  // from the file system.
  std::string want;                             // ApiError code, or the start of the error text
  std::vector<std::string> steps;               // progress reported
  Key key;
  Old old;
  // Runs instead of the kLeftovers check, not in addition to it; null selects the standard check.
  std::function<void(const fs::path&)> more;    // further checks of the folder
};

// Reduces an enrollment to one comparable string. An API error yields its bare code, any other
// Error its full text including context, and a return without a throw the marker "<enrolled>".
// Exceptions of other types pass through and fail the test.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.api_error() ? e.api_error()->code : e.full();
  }
  return "<enrolled>";
}

}  // namespace

TEST(EnrollFailures, EachStepLeavesWhatItShould) {
  // The skip has to come before Org, whose constructor already enters a network namespace and
  // starts both servers.
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Org org;
  // It is not started here: the cases borrow just its fingerprint and its certificate, to stand
  // for an authority the device must not accept.
  orgserver::OrgServer stranger;  // another organisation's authority
  const std::string host = org.net.ns_veth_address();
  // Builds a link maker that mints a real link, changes its JSON and encodes it again, so the
  // edited field is the one thing wrong with it. `edit` is captured by value because the returned
  // lambda outlives this call.
  auto edited = [](std::function<void(nlohmann::ordered_json&)> edit) {
    return [edit](Org& o) {
      auto p = link_payload(o.service.mint_link("bob"));
      edit(p);
      return link_of(p);
    };
  };
  auto fresh = [](Org& o) { return o.service.mint_link("bob"); };
  auto none = [](Org&, const fs::path&) {};
  // The steps reported by the cases that get as far as asking the enrollment server. The
  // unreachable endpoint stops after "tunnel", and the first three cases report no step.
  const std::vector<std::string> all_but_done{"tunnel", "key", "certificate"};

  // The rows run roughly in the order enrollment can fail. Before the first step, nothing on disk
  // changes; once the tunnel step is reported, the old secrets are gone; after a refused or
  // rejected answer there is no device.key; from the unreadable authority on, a new key remains.
  std::vector<Case> cases = {
      {"malformed link", [](Org&) { return std::string("korvale://enroll/kve1.e30="); }, none,
       "malformed enrollment link", {}, Key::Untouched, Old::Kept, nullptr},
      {"expired link",
       [](Org& o) { return o.service.mint_link("bob", static_cast<std::int64_t>(util::now_secs()) - 60); }, none,
       "this enrollment link has expired; ask your administrator for a new one", {}, Key::Untouched, Old::Kept,
       nullptr},
      {"damaged record", fresh, [](Org&, const fs::path& d) { write(d / "device.json", "{"); }, "device.json is damaged",
       {}, Key::Untouched, Old::Kept, nullptr},
      {"unreachable endpoint",
       edited([&](auto& p) { p["e"] = {host + ":51999", host + ":51998"}; }), none,
       "the server cannot be reached through WireGuard (" + host + ":51999, " + host +
           ":51998); check the address and that UDP 51999 is forwarded",
       {"tunnel"}, Key::Untouched, Old::Gone, nullptr},
      {"wrong pin", edited([&](auto& p) { p["ca"] = stranger.ca_fingerprint(); }), none,
       "enrollment request failed", all_but_done, Key::Absent, Old::Gone,
       nullptr},
      {"used link", fresh, none, "", {}, Key::Absent, Old::Gone, nullptr},  // filled in below
      {"server refusal", fresh, [](Org& o, const fs::path&) { o.service.faults().refuse = "too_many_sessions"; },
       "too_many_sessions", all_but_done, Key::Absent, Old::Gone, nullptr},
      {"invalid answer", fresh, [](Org& o, const fs::path&) { o.service.faults().drop_key = "server_key"; },
       "invalid answer from the server: missing field `server_key`", all_but_done, Key::Absent, Old::Gone, nullptr},
      {"unexpected authority", fresh,
       [&](Org& o, const fs::path&) { o.service.faults().ca_pem = stranger.ca_pem(); },
       "the enrollment answer carries an unexpected certificate authority", all_but_done, Key::Absent, Old::Gone,
       nullptr},
      {"unreadable authority", fresh, [](Org& o, const fs::path&) { o.service.faults().ca_pem = "garbage"; },
       "no CERTIFICATE in PEM", all_but_done, Key::New, Old::Gone, nullptr},
      {"secrets not writable", fresh,
       [](Org&, const fs::path& d) {
         // create_directories cannot make a folder where a regular file stands, so the seeded file
         // goes first. The inner folder keeps the obstacle non-empty, so a plain remove or rename
         // cannot clear it away.
         fs::remove(d / "wireguard.secret");
         fs::create_directories(d / "wireguard.secret" / "in-the-way");
       },
       "", all_but_done, Key::New, Old::Kept /* checked below */,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_directory(d / "wireguard.secret"));
         // Without its secrets the device must not be recorded as enrolled.
         EXPECT_FALSE(fs::exists(d / "device.json"));
       }},
      {"record not writable", fresh,
       // A folder in the record's way, put there once the device has checked it is not enrolled yet.
       [](Org& o, const fs::path& d) {
         o.service.faults().while_answering = [d] { fs::create_directories(d / "device.json" / "in-the-way"); };
       },
       "", all_but_done, Key::New, Old::Kept /* checked below */,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_directory(d / "device.json"));
         // A failed write of the record must also take its temporary file with it.
         for (auto& entry : fs::directory_iterator(d)) EXPECT_NE(entry.path().extension(), ".tmp");
         EXPECT_TRUE(fs::is_regular_file(d / "wireguard.secret"));
         EXPECT_TRUE(fs::is_regular_file(d / "secrets.se"));
         // The seeded mls.secret has to be gone although the other two files exist, which shows
         // that the old files were cleared before the new secrets were written.
         EXPECT_FALSE(fs::exists(d / "mls.secret"));
       }},
  };

  // The used link is spent by a first enrollment elsewhere.
  for (auto& c : cases) {
    // The row is found by its name, so renaming it in the table alone would leave it with its
    // placeholder values.
    if (std::string(c.name) != "used link") continue;
    c.link = [](Org& o) {
      std::string link = o.service.mint_link("bob");
      std::random_device rd;
      // The first enrollment gets its own folder, so the folder under test still holds its seeded
      // files when the same link is tried again.
      fs::path elsewhere = fs::temp_directory_path() / ("kor-used-" + std::to_string(rd()));
      enroll::enroll(elsewhere, link, "first", [](const std::string&) {}, session::kor_tunnel_starter());
      std::error_code ec;
      fs::remove_all(elsewhere, ec);
      return link;
    };
    c.want = "link_used";
    c.steps = all_but_done;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one service, so a fault set by the previous case would otherwise carry over
    // into this one.
    org.service.faults() = {};
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kor-fail-" + std::to_string(rd())) / "profile";
    fs::create_directories(dir);
    for (const char* f : kLeftovers) write(dir / f, "old");
    write(dir / "device.key", "old key");
    // Faults and files are in place before the link is made. The used link runs a whole enrollment
    // inside `link`, which works because its `prepare` sets no fault.
    c.prepare(org, dir);
    const std::string link = c.link(org);

    std::vector<std::string> steps;
    std::string got = outcome([&] {
      enroll::enroll(dir, link, "bob-laptop", [&](const std::string& s) { steps.push_back(s); },
                     session::kor_tunnel_starter());
    });
    if (!c.want.empty()) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    } else {
      EXPECT_NE(got, "<enrolled>");
    }
    EXPECT_EQ(steps, c.steps);
    // The reason sits deeper in the error text than the prefix compared above, so it is searched
    // for separately.
    if (std::string(c.name) == "wrong pin") {
      EXPECT_NE(got.find("the server CA does not match the enrollment link"), std::string::npos) << got;
    }

    switch (c.key) {
      case Key::Untouched:
        EXPECT_EQ(read(dir / "device.key"), "old key");
        break;
      case Key::Absent:
        EXPECT_FALSE(fs::exists(dir / "device.key"));
        break;
      case Key::New:
        // This must be checked before the content: a missing file reads as "", which also differs
        // from "old key" and would pass.
        ASSERT_TRUE(fs::exists(dir / "device.key"));
        EXPECT_NE(read(dir / "device.key"), "old key");
        break;
    }
    if (c.more) {
      c.more(dir);
    } else {
      for (const char* f : kLeftovers) EXPECT_EQ(fs::exists(dir / f), c.old == Old::Kept) << f;
    }
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
}
