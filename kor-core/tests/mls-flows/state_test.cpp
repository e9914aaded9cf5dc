// The sealed MLS state file and the group lookups of the device state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "kor_test/temp_tree.hpp"
#include "mls/state.hpp"
#include "trust/join_rule.hpp"
#include "tpm/sealed.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

using namespace kor;
using namespace kor::mls;
using namespace kor::trust;
namespace fs = std::filesystem;

namespace {

struct Dir : kor::test::TempTree {
  fs::path file() const { return path / "mls.secret"; }
  fs::path file(const std::string& sub) const {
    fs::create_directories(path / sub);
    return path / sub / "mls.secret";
  }
};

json::Json read_plain(const fs::path& p) {
  SecretBytes b = devicekey::open_sealed(p);
  return json::parse(std::string(b.begin(), b.end()));
}

void write_plain(const fs::path& p, const std::string& text) { devicekey::write_sealed(p, Bytes(text.begin(), text.end())); }

}  // namespace

TEST(MlsState, FreshStateIsWrittenAtOnce) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  auto doc = read_plain(d.file());
  std::string text = json::dump(doc);
  EXPECT_EQ(text.find("{\"identity\":\"u:d1\",\"signer_public\":["), 0u);
  EXPECT_EQ(doc["signer_public"].size(), 32u);
  ASSERT_EQ(doc["values"].size(), 1u);
  Bytes pub;
  for (auto& n : doc["signer_public"]) pub.push_back(n.get<std::uint8_t>());
  EXPECT_EQ(pub, s->signer.public_key);
  EXPECT_EQ(base64::decode_std(doc["values"][0][0].get<std::string>()), signer_key(pub, kSignatureEd25519));
}

TEST(MlsState, ReopenKeepsEveryEntry) {
  Dir d;
  Bytes pub;
  {
    auto s = open(d.file(), "u:d1");
    create_group(*s, group_id_of("c1"));
    persist(*s);
    pub = s->signer.public_key;
  }
  const auto first = open(d.file(), "u:d1")->storage.entries;
  auto a = open(d.file(), "u:d1");
  EXPECT_EQ(a->signer.public_key, pub);
  EXPECT_EQ(a->storage.entries, first);
  EXPECT_EQ(a->storage.entries.size(), 2u);
  // Stored but not loaded since the open: no GroupInfo yet.
  EXPECT_EQ(error_of([&] { export_group_info(*a, group_id_of("c1")); }), "no group");
  EXPECT_EQ(load_group(*a, group_id_of("c1")).epoch(), 0u);
  EXPECT_NO_THROW(export_group_info(*a, group_id_of("c1")));
  EXPECT_EQ(error_of([&] { load_group(*a, group_id_of("c2")); }), "not in the MLS group of this conversation");
}

namespace {

// Files beside "mls.secret" whose names begin with "mls.secret.damaged-".
std::vector<fs::path> kept_aside(const Dir& d) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(d.path))
    if (e.path().filename().string().rfind("mls.secret.damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kOtherState = "{\"identity\":\"u:other\",\"signer_public\":[],\"values\":[]}";

}  // namespace

TEST(MlsState, AnotherIdentitysFileIsRefusedAndKept) {
  Dir d;
  write_plain(d.file(), kOtherState);
  std::string before = file_bytes(d.file());
  EXPECT_EQ(error_of([&] { open(d.file(), "u:d1"); }), "the MLS state belongs to another identity");
  EXPECT_EQ(file_bytes(d.file()), before);
  EXPECT_TRUE(kept_aside(d).empty());
}

// A damaged file is kept aside, byte for byte, and a fresh state replaces it.
TEST(MlsState, DamagedFilesAreKeptAsideBeforeAFreshStart) {
  struct Case {
    const char* name;
    std::function<void(const Dir&)> damage;
  };
  auto valid = [](const Dir& d) { open(d.file(), "u:d1"); };
  const Case cases[] = {
      {"not a sealed file", [](const Dir& d) { std::ofstream(d.file()) << "garbage"; }},
      {"a changed tag byte",
       [&](const Dir& d) {
         valid(d);
         std::string b = file_bytes(d.file());
         b.back() ^= 1;
         std::ofstream(d.file(), std::ios::binary) << b;
       }},
      {"sealed to a lost secrets.se",
       [&](const Dir& d) {
         valid(d);
         fs::remove(d.path / "secrets.se");
       }},
      {"not JSON", [](const Dir& d) { write_plain(d.file(), "not json"); }},
      {"a repeated key",
       [](const Dir& d) {
         write_plain(d.file(), "{\"identity\":\"u:d1\",\"identity\":\"u:d1\",\"signer_public\":[],\"values\":[]}");
       }},
      {"missing values", [](const Dir& d) { write_plain(d.file(), "{\"identity\":\"u:d1\",\"signer_public\":[]}"); }},
      {"bad base64",
       [](const Dir& d) {
         write_plain(d.file(), "{\"identity\":\"u:d1\",\"signer_public\":[],\"values\":[[\"!!\",\"AA==\"]]}");
       }},
      {"no signer",
       [](const Dir& d) { write_plain(d.file(), "{\"identity\":\"u:d1\",\"signer_public\":[1,2],\"values\":[]}"); }},
  };
  for (const auto& c : cases) {
    Dir d;
    c.damage(d);
    std::string before = file_bytes(d.file());
    std::unique_ptr<MlsState> s;
    ASSERT_NO_THROW(s = open(d.file(), "u:d1")) << c.name;
    auto aside = kept_aside(d);
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(file_bytes(aside[0]), before) << c.name;
    EXPECT_EQ(read_plain(d.file())["identity"], "u:d1") << c.name;
    EXPECT_EQ(s->storage.entries.size(), 1u) << c.name;  // the new signer only
  }
}

// Faults that may pass fail the opening and leave every file as it was.
TEST(MlsState, TransientFaultsFailTheOpeningAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const Dir&)> fault;
    std::function<void(const Dir&)> mend;
  };
  const Case cases[] = {
      {"mls.secret unreadable",
       [](const Dir& d) {
         fs::rename(d.file(), d.path / "saved");
         fs::create_symlink("mls.secret", d.file());  // opening it fails (a loop); writing would not
       },
       [](const Dir& d) {
         fs::remove(d.file());
         fs::rename(d.path / "saved", d.file());
       }},
      {"secrets.se unreadable",
       [](const Dir& d) {
         fs::rename(d.path / "secrets.se", d.path / "saved");
         fs::create_directory(d.path / "secrets.se");
       },
       [](const Dir& d) {
         fs::remove(d.path / "secrets.se");
         fs::rename(d.path / "saved", d.path / "secrets.se");
       }},
      {"secrets.se not a key",
       [](const Dir& d) {
         fs::rename(d.path / "secrets.se", d.path / "saved");
         std::ofstream(d.path / "secrets.se") << "KSE1";
       },
       [](const Dir& d) { fs::rename(d.path / "saved", d.path / "secrets.se"); }},
  };
  for (const auto& c : cases) {
    Dir d;
    Bytes pub;
    {
      auto s = open(d.file(), "u:d1");
      create_group(*s, group_id_of("c1"));
      persist(*s);
      pub = s->signer.public_key;
    }
    std::string state_before = file_bytes(d.file()), key_before = file_bytes(d.path / "secrets.se");
    c.fault(d);
    EXPECT_FALSE(error_of([&] { open(d.file(), "u:d1"); }).empty()) << c.name;
    EXPECT_TRUE(kept_aside(d).empty()) << c.name;
    c.mend(d);
    EXPECT_EQ(file_bytes(d.file()), state_before) << c.name;
    EXPECT_EQ(file_bytes(d.path / "secrets.se"), key_before) << c.name;
    // Once the fault has passed, everything is still there.
    auto s = open(d.file(), "u:d1");
    EXPECT_EQ(s->signer.public_key, pub) << c.name;
    EXPECT_EQ(load_group(*s, group_id_of("c1")).epoch(), 0u) << c.name;
  }
}

TEST(MlsState, ForgetAndClosed) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  EXPECT_NO_THROW(forget_group(*s, group_id_of("none")));
  create_group(*s, group_id_of("c1"));
  persist(*s);
  forget_group(*s, group_id_of("c1"));
  EXPECT_EQ(read_plain(d.file())["values"].size(), 1u);
  EXPECT_EQ(error_of([&] { load_group(*s, group_id_of("c1")); }), "not in the MLS group of this conversation");

  s->closed = true;
  fs::remove(d.file());
  create_group(*s, group_id_of("c2"));
  EXPECT_EQ(error_of([&] { persist(*s); }), kMlsStateClosed);
  EXPECT_FALSE(fs::exists(d.file()));
}

TEST(MlsState, JoinRefusesWhatIsNotAGroupInfo) {
  Dir d;
  auto a = open(d.file("a"), "u:da");
  auto b = open(d.file("b"), "u:db");
  Group& g = create_group(*a, group_id_of("c1"));
  Bytes msg = g.encrypt(a->me(), Bytes{1});
  EXPECT_EQ(error_of([&] { join_external(*b, group_id_of("c1"), msg); }), "not a GroupInfo");
  EXPECT_ANY_THROW(join_external(*b, group_id_of("c1"), Bytes{0, 1, 0}));
  // A GroupInfo of another conversation's group.
  std::string err = error_of([&] { join_external(*b, group_id_of("c2"), export_group_info(*a, group_id_of("c1"))); });
  EXPECT_EQ(err.rfind("external join: ", 0), 0u) << err;
}

TEST(MlsState, MembersOfDevicesMatchesWholeDeviceIds) {
  Dir d;
  auto a = open(d.file("a"), "u:d1");
  auto b = open(d.file("b"), "u:xd1");
  auto c = open(d.file("c"), "u:d1x");
  Bytes id = group_id_of("c1");
  create_group(*a, id);
  auto [cb, ib] = join_external(*b, id, export_group_info(*a, id));
  auto [cc, ic] = join_external(*c, id, ib);
  const Group& g = load_group(*c, id);
  auto found = members_of_devices(g, {"d1"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(credential_identity(found[0].credential), "u:d1");
  EXPECT_EQ(members_of_devices(g, {"d1x", "xd1"}).size(), 2u);
  Credential bad;
  bad.identity = {0xff, 0xfe};
  EXPECT_FALSE(credential_identity(bad).has_value());
}

TEST(MlsState, FailedJoinKeepsGroupAndKeys) {
  Dir d;
  auto a = open(d.file("a"), "u:da");
  auto b = open(d.file("b"), "u:db");
  const Bytes c1 = group_id_of("c1"), c2 = group_id_of("c2");
  create_group(*a, c1);
  create_group(*a, c2);
  join_external(*b, c1, export_group_info(*a, c1));
  set_intake_mark(*b, c1, 7);
  persist(*b);
  const Bytes before = load_group(*b, c1).serialize();
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(load_group(*b, c1).serialize(), before) << what;
    EXPECT_EQ(intake_mark(*b, c1), 7) << what;
    b.reset();
    b = open(d.file("b"), "u:db");
    EXPECT_EQ(load_group(*b, c1).serialize(), before) << what << ", after a restart";
    EXPECT_EQ(intake_mark(*b, c1), 7) << what << ", after a restart";
  };

  // A GroupInfo of another group, one whose signature does not hold, and
  // bytes that are no GroupInfo: the group and its mark stay, on disk too.
  Bytes tampered = export_group_info(*a, c1);
  tampered.back() ^= 1;
  for (const Bytes& bad : {export_group_info(*a, c2), tampered, Bytes{0, 1, 0}}) {
    EXPECT_ANY_THROW(join_external(*b, c1, bad));
    unchanged("refused join");
  }

  // A join the server then refuses is undone the same way.
  KeptGroup kept = keep_group(*b, c1);
  join_external(*b, c1, export_group_info(*a, c1));
  EXPECT_NE(load_group(*b, c1).serialize(), before);
  restore_group(*b, kept);
  unchanged("restored");

  // Without a group before, undoing forgets the one joined.
  KeptGroup none = keep_group(*b, c2);
  join_external(*b, c2, export_group_info(*a, c2));
  restore_group(*b, none);
  EXPECT_EQ(error_of([&] { load_group(*b, c2); }), "not in the MLS group of this conversation");
}

TEST(MlsState, EmptyGroupIdIsRefusedAndABadEntryCostsOnlyItself) {
  Dir d;
  Bytes pub;
  {
    auto s = open(d.file(), "u:d1");
    pub = s->signer.public_key;
    EXPECT_EQ(error_of([&] { create_group(*s, Bytes{}); }), "a group without an id");
    EXPECT_EQ(error_of([&] { join_external(*s, Bytes{}, Bytes{}); }), "a group without an id");
    EXPECT_FALSE(device_trust(*s).note_roster(Bytes{}, {}));
    EXPECT_FALSE(s->known.rosters.count(Bytes{}));
    create_group(*s, group_id_of("c1"));
    s->known.keys["alice:a1"] = Bytes(32, 1);
    s->known.held["alice:a2"] = HeldDevice{Bytes(32, 2), 5};
    s->known.rosters[group_id_of("c1")] = {"alice:a1", "u:d1"};
    s->known.rosters[Bytes{}] = {"alice:a1"};  // as an earlier version wrote it
    persist(*s);
  }
  auto doc = read_plain(d.file());
  doc["values"].push_back(json::Json::array({"!!", "AA=="}));
  doc["values"].push_back(7);
  write_plain(d.file(), json::dump(doc));

  auto s = open(d.file(), "u:d1");
  EXPECT_TRUE(kept_aside(d).empty());
  EXPECT_EQ(s->signer.public_key, pub);
  EXPECT_EQ(load_group(*s, group_id_of("c1")).epoch(), 0u);
  EXPECT_EQ(s->known.keys.size(), 1u);
  EXPECT_EQ(s->known.held.size(), 1u);
  EXPECT_EQ(s->known.rosters.size(), 1u);
  EXPECT_TRUE(s->known.rosters.count(group_id_of("c1")));
  EXPECT_EQ(s->skipped.size(), 3u) << ::testing::PrintToString(s->skipped);

  // What the open wrote back reads whole with the strict readers of earlier versions.
  const auto written = read_plain(d.file());
  for (const auto& pair : written["values"]) {
    ASSERT_TRUE(pair.is_array() && pair.size() == 2);
    Bytes k = base64::decode_std(pair[0].get<std::string>());
    Bytes v = base64::decode_std(pair[1].get<std::string>());
    KnownDevices k2;
    if (k == held_devices_key()) { EXPECT_NO_THROW(k2.decode_held(v.data(), v.size())); }
    if (k == known_devices_key()) { EXPECT_NO_THROW(KnownDevices::decode(v.data(), v.size())); }
  }
}

namespace {

// Three sends of a one-member group written through the journal, as the
// send path writes them, then dropped as a kill drops them. The storage as
// it stood after the opening and after each send.
std::vector<std::map<Bytes, SecretBytes>> journaled_sends(const Dir& d,
                                                          const std::function<void(MlsState&, int)>& after_send = {}) {
  auto s = open(d.file(), "u:d1");
  create_group(*s, group_id_of("c1"));
  persist(*s);
  std::vector<std::map<Bytes, SecretBytes>> out{s->storage.entries};
  for (int i = 1; i <= 3; ++i) {
    load_group(*s, group_id_of("c1")).encrypt(s->me(), Bytes{'h', 'i'});
    keep_outgoing(*s, "c1", "m" + std::to_string(i), "record " + std::to_string(i));
    persist_by_journal(*s);
    out.push_back(s->storage.entries);
    if (after_send) after_send(*s, i);
  }
  if (!after_send) { EXPECT_TRUE(fs::exists(journal_path(d.file()))); }
  return out;
}

// Where each entry of a journal's bytes begins.
std::vector<size_t> entry_starts(const std::string& journal) {
  std::vector<size_t> out;
  for (size_t at = 0; at + 4 <= journal.size();) {
    out.push_back(at);
    at += 4 + (static_cast<size_t>(static_cast<std::uint8_t>(journal[at])) << 24 |
               static_cast<size_t>(static_cast<std::uint8_t>(journal[at + 1])) << 16 |
               static_cast<size_t>(static_cast<std::uint8_t>(journal[at + 2])) << 8 |
               static_cast<std::uint8_t>(journal[at + 3]));
  }
  return out;
}

}  // namespace

TEST(MlsState, JournaledSendsReopenUpToTheLastWholeEntry) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> journal;  // from the journal as written
    size_t sends;                                           // whose state the reopening must give
  };
  const Case cases[] = {
      {"as written", [](const std::string& j) { return j; }, 3},
      {"last entry torn", [](const std::string& j) { return j.substr(0, j.size() - 7); }, 2},
      {"second entry garbled",
       [](const std::string& j) {
         std::string out = j;
         out[entry_starts(j).at(1) + 40] ^= 0x10;
         return out;
       },
       1},
      {"length past the end",
       [](const std::string& j) {
         std::string out = j;
         out[entry_starts(j).at(2)] = '\x7f';
         return out;
       },
       2},
      {"not a journal", [](const std::string& j) { return std::string(j.size(), '\x5a'); }, 0},
      {"empty", [](const std::string&) { return std::string(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    const auto states = journaled_sends(d);
    const fs::path journal = journal_path(d.file());
    const std::string changed = c.journal(file_bytes(journal));
    std::ofstream(journal, std::ios::binary | std::ios::trunc).write(changed.data(), std::streamsize(changed.size()));
    EXPECT_EQ(open(d.file(), "u:d1")->storage.entries, states.at(c.sends));
    // Folded into the file at once, and read the same without the journal.
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(open(d.file(), "u:d1")->storage.entries, states.at(c.sends));
  }
}

TEST(MlsState, JournalEntriesOfAnEarlierFileAreNeverApplied) {
  Dir d;
  const fs::path journal = journal_path(d.file());
  std::string after_two;
  // Sends 1 and 2 in the journal of the first file; send 3 and a full
  // write then make a newer file, beside which that journal comes back.
  const auto states = journaled_sends(d, [&](MlsState& s, int sent) {
    if (sent == 2) after_two = file_bytes(journal);
    if (sent == 3) persist(s);
  });
  EXPECT_FALSE(fs::exists(journal));
  std::ofstream(journal, std::ios::binary).write(after_two.data(), std::streamsize(after_two.size()));
  EXPECT_EQ(open(d.file(), "u:d1")->storage.entries, states.at(3));
}

TEST(MlsState, JournalFoldsIntoTheFileWhenItWouldGrowLarge) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  create_group(*s, group_id_of("c1"));
  persist(*s);
  const fs::path journal = journal_path(d.file());
  const std::string big(kMaxMlsJournal / 3, 'r');
  for (int i = 0; i < 4; ++i) {
    keep_outgoing(*s, "c1", "m" + std::to_string(i), big);
    persist_by_journal(*s);
    EXPECT_LE(fs::exists(journal) ? fs::file_size(journal) : 0, kMaxMlsJournal);
  }
  // A whole write leaves the file alone to hold everything.
  persist(*s);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(read_plain(d.file())["values"].size(), s->storage.entries.size());
  const auto held = s->storage.entries;
  s.reset();
  EXPECT_EQ(open(d.file(), "u:d1")->storage.entries, held);
}

// One state of a file in the process: a second open fails and reads
// nothing until the first closes, and closing folds the journal in, so the
// file alone (what a version without the journal reads) holds every send.
TEST(MlsState, OneStateHolder) {
  Dir d;
  auto first = open(d.file(), "u:d1");
  create_group(*first, group_id_of("c1"));
  persist(*first);
  for (int i = 0; i < 2; ++i) {
    load_group(*first, group_id_of("c1")).encrypt(first->me(), Bytes{'h', 'i'});
    persist_by_journal(*first);
  }
  ASSERT_TRUE(fs::exists(journal_path(d.file())));
  const std::string file_before = file_bytes(d.file()), journal_before = file_bytes(journal_path(d.file()));
  EXPECT_EQ(error_of([&] { open(d.file(), "u:d1"); }), "the MLS state is already open in this program");
  EXPECT_EQ(error_of([&] { open(d.path / "." / "mls.secret", "u:d1"); }),
            "the MLS state is already open in this program");
  // Symbolic links to the file, to its folder, and a link to a link.
  fs::create_symlink("mls.secret", d.path / "link.secret");
  fs::create_symlink(d.path, d.path / "folder-link");
  fs::create_symlink(d.path / "link.secret", d.path / "link-to-link.secret");
  for (const fs::path& spelling :
       {d.path / "link.secret", d.path / "folder-link" / "mls.secret", d.path / "link-to-link.secret"})
    EXPECT_EQ(error_of([&] { open(spelling, "u:d1"); }), "the MLS state is already open in this program")
        << spelling;
  EXPECT_EQ(file_bytes(d.file()), file_before);
  EXPECT_EQ(file_bytes(journal_path(d.file())), journal_before);
  EXPECT_NO_THROW(open(d.file("other"), "u:d1"));  // another profile's state

  const auto sent = first->storage.entries;
  EXPECT_EQ(close(*first), "");
  EXPECT_FALSE(fs::exists(journal_path(d.file())));
  // Nothing more from the closed state, whatever still runs on it: a write
  // fails, so that a generation it spent is never taken as kept.
  const std::string folded = file_bytes(d.file());
  load_group(*first, group_id_of("c1")).encrypt(first->me(), Bytes{'l', 'a', 't', 'e'});
  EXPECT_EQ(error_of([&] { persist_by_journal(*first); }), kMlsStateClosed);
  EXPECT_EQ(error_of([&] { persist(*first); }), kMlsStateClosed);
  EXPECT_EQ(file_bytes(d.file()), folded);
  EXPECT_FALSE(fs::exists(journal_path(d.file())));

  auto second = open(d.file(), "u:d1");
  EXPECT_EQ(second->storage.entries, sent);
  second.reset();  // a state dropped without close gives the file up too
  EXPECT_NO_THROW(open(d.file(), "u:d1"));
}

// A send writes its entry only beside the file this state wrote and after
// its own entries: when another writer replaced the file or touched the
// journal, the send fails, nothing is written, and no later write of this
// state undoes the other writer's files.
TEST(MlsState, JournalFollowsTheFileOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const Dir&, const std::string& older_file)> other_writer;
  };
  const Case cases[] = {
      {"file replaced by another", [](const Dir& d, const std::string& older) {
         std::ofstream(d.file(), std::ios::binary | std::ios::trunc).write(older.data(), std::streamsize(older.size()));
       }},
      {"journal folded by another", [](const Dir& d, const std::string&) { fs::remove(journal_path(d.file())); }},
      {"journal grown by another", [](const Dir& d, const std::string&) {
         std::ofstream(journal_path(d.file()), std::ios::binary | std::ios::app) << "xxxx";
       }},
      {"file removed", [](const Dir& d, const std::string&) { fs::remove(d.file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    auto s = open(d.file(), "u:d1");
    const std::string older = file_bytes(d.file());
    create_group(*s, group_id_of("c1"));
    persist(*s);
    load_group(*s, group_id_of("c1")).encrypt(s->me(), Bytes{'h', 'i'});
    persist_by_journal(*s);
    ASSERT_TRUE(fs::exists(journal_path(d.file())));

    c.other_writer(d, older);
    auto snapshot = [&] {
      return std::make_pair(fs::exists(d.file()) ? file_bytes(d.file()) : std::string("-"),
                            fs::exists(journal_path(d.file())) ? file_bytes(journal_path(d.file())) : std::string("-"));
    };
    const auto theirs = snapshot();
    load_group(*s, group_id_of("c1")).encrypt(s->me(), Bytes{'h', 'i'});
    EXPECT_EQ(error_of([&] { persist_by_journal(*s); }), "the MLS state on disk was written by another holder");
    EXPECT_EQ(snapshot(), theirs);
    // Nor a whole write later, nor the fold of a close.
    EXPECT_EQ(error_of([&] { persist_by_journal(*s); }), "the MLS state on disk was written by another holder");
    EXPECT_EQ(error_of([&] { persist(*s); }), "the MLS state on disk was written by another holder");
    EXPECT_EQ(close(*s), "");
    EXPECT_EQ(snapshot(), theirs);
  }
}

// The program's quit folds the journal into the file: a version that reads
// only "mls.secret" (started by hand after this one) finds the group as this
// one left it, with the sending generations it spent.
TEST(MlsState, CloseFoldsTheJournalIntoTheFile) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  create_group(*s, group_id_of("c1"));
  persist(*s);
  for (int i = 0; i < 3; ++i) {
    load_group(*s, group_id_of("c1")).encrypt(s->me(), Bytes{'h', 'i'});
    persist_by_journal(*s);
  }
  ASSERT_TRUE(fs::exists(journal_path(d.file())));
  const Bytes left = load_group(*s, group_id_of("c1")).serialize();

  EXPECT_EQ(close(*s), "");
  EXPECT_FALSE(fs::exists(journal_path(d.file())));
  s.reset();
  auto again = open(d.file(), "u:d1");
  EXPECT_EQ(load_group(*again, group_id_of("c1")).serialize(), left);
}

// A join that waits keeps everything its wait rests on across a restart,
// whatever the length of the names in it, and the GroupInfo the joiner
// signs meanwhile says whose word its membership rests on.
TEST(MlsState, WaitSurvivesALongName) {
  Dir d;
  const std::string long_user(300, 'u');
  auto a = open(d.file("a"), long_user + ":d1");
  auto c = open(d.file("c"), "u3:d3");
  const Bytes id = group_id_of("c1");
  create_group(*a, id);
  const Bytes commit = join_external(*c, id, export_group_info(*a, id)).first;
  load_group(*a, id).merge_staged_commit(load_group(*a, id).process(decode<MlsMessage>(commit)));

  auto b = open(d.file("b"), "u2:d2");
  const MlsMessage published = decode<MlsMessage>(export_group_info(*a, id));
  const std::optional<JoinWait> wait =
      trust::join_wait_for(published.group_info, "u2:d2", {long_user, "u2", "u3"}, b->known);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->signer_user, long_user);
  ASSERT_EQ(wait->witnesses.size(), 1u);
  EXPECT_EQ(wait->witnesses[0].identity, "u3:d3");
  join_external(*b, id, export_group_info(*a, id), wait);
  close(*b);
  b.reset();
  b = open(d.file("b"), "u2:d2");
  EXPECT_EQ(unfollowed_join(*b, id), wait);
  const MlsMessage signed_meanwhile = decode<MlsMessage>(export_group_info(*b, id));
  EXPECT_EQ(provenance_of(signed_meanwhile.group_info), (std::set<std::string>{long_user}));
  // A device whose join nobody waits on signs none.
  EXPECT_EQ(provenance_of(published.group_info), std::set<std::string>{});
}

// A device of the provenance that this one knew before and that is not in
// the group may come in after it and speak as someone new; not while a
// device of the same user that this one trusts is there, in whose group it
// may be.
TEST(MlsState, ADeviceKnownBeforeSpeaksOnlyForAUserNotThereAsKnown) {
  Dir d;
  auto a = open(d.file("a"), "u1:d1");
  auto c = open(d.file("c"), "u2:d2");
  const Bytes id = group_id_of("c1");
  create_group(*a, id);
  const Bytes from_a = export_group_info(*a, id);
  const auto c_wait = join_wait_for(decode<MlsMessage>(from_a).group_info, "u2:d2", {"u1", "u2", "u3"}, c->known);
  ASSERT_TRUE(c_wait);
  const Bytes commit = join_external(*c, id, from_a, c_wait).first;
  load_group(*a, id).merge_staged_commit(load_group(*a, id).process(decode<MlsMessage>(commit)));
  // Signed by Carol's device while its join waits: it rests on u1 and u2.
  const MlsMessage from_c = decode<MlsMessage>(export_group_info(*c, id));
  std::map<std::string, Bytes> there;
  for (const auto& m : load_group(*a, id).members())
    there[std::string(m.credential.identity.begin(), m.credential.identity.end())] = m.signature_key;

  struct Case {
    const char* name;
    std::map<std::string, Bytes> known;
    std::vector<std::string> coming_in_after;
  };
  const std::vector<Case> cases = {
      {"u1 is there as known, u2 only under a device not known",
       {{"u1:d1", there.at("u1:d1")}, {"u1:d9", Bytes(32, 1)}, {"u2:d7", Bytes(32, 2)}},
       {"u2:d7"}},
      {"both are there as known",
       {{"u1:d1", there.at("u1:d1")}, {"u1:d9", Bytes(32, 1)}, {"u2:d2", there.at("u2:d2")}, {"u2:d7", Bytes(32, 2)}},
       {}},
      {"neither is there as known", {{"u1:d9", Bytes(32, 1)}, {"u2:d7", Bytes(32, 2)}}, {"u1:d9", "u2:d7"}},
  };
  for (const Case& k : cases) {
    KnownDevices known;
    known.keys = k.known;
    const auto wait = join_wait_for(from_c.group_info, "u3:d3", {"u1", "u2", "u3", "u4"}, known);
    ASSERT_TRUE(wait) << k.name;
    EXPECT_EQ(wait->provenance, (std::set<std::string>{"u1", "u2"})) << k.name;
    std::vector<std::string> after;
    for (const auto& w : wait->witnesses) {
      EXPECT_FALSE(w.present) << k.name << " " << w.identity;
      if (w.known_before) after.push_back(w.identity);
    }
    EXPECT_EQ(after, k.coming_in_after) << k.name;
  }
}
