// The store's journal of settled posts: a settled post is appended, not
// written with the whole store; a kill at any point of it (the profile
// copied as it is on disk) leaves every post once, settled as far as the
// journal got and waiting in the MLS state beyond; a save folds the journal
// in, and what a save folded in is never applied again.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "kor_test/temp_tree.hpp"
#include "messenger/messenger.hpp"
#include "mls/state.hpp"
#include "session/connection.hpp"
#include "util/atomic_file.hpp"

using namespace kor;
using namespace kor::messenger;
namespace fs = std::filesystem;

namespace {

using TempTree = test::TempTree;

std::shared_ptr<session::Connection> offline() {
  enroll::DeviceState d;
  d.device_id = "d1";
  auto c = std::make_shared<session::Connection>(d, nullptr, session::HttpClient(), session::HttpClient(), "");
  c->set_user(session::SessionUser{"u1", "me", "Me"});
  return c;
}

const std::string kConv = "c1";

// A device alone in the group of one conversation; the server is left out:
// each post is settled at the seq a server would have answered.
struct Device {
  TempTree t;
  std::shared_ptr<Messenger> m = Messenger::open(offline(), t.path);

  Device() {
    m->with_mls([](mls::MlsState& s) {
      mls::create_group(s, mls::group_id_of(kConv));
      mls::persist(s);
    });
    m->with_store_mut([](LocalStore& s) {
      ConversationInfo info;
      info.id = kConv;
      info.kind = "channel";
      info.epoch = 1;
      info.members = {Member{"u1", "me", "Me", "member", 0, std::nullopt}};
      s.conversations[kConv].info = info;
    });
    m->save();
  }

  // The local half of a send (kept, encrypted, settled), as send_stored does it.
  void post(const std::string& id, const std::string& payload, std::optional<ChatMessage> own, std::int64_t seq) {
    m->with_store_mut([&](LocalStore& s) {
      if (own) s.conversations[kConv].messages.push_back(*own);
      s.conversations[kConv].unsent.push_back(Unsent::of(id, payload, 0));
    });
    auto out = m->encrypt_for_post(kConv, payload, &id);
    ASSERT_TRUE(out && !out->waiting);
    m->settle_sent(kConv, id, seq);
  }
  std::string text(const std::string& body, std::int64_t seq) {
    ChatMessage own;
    own.id = new_message_id();
    own.sender_user = "u1";
    own.sender_name = "Me";
    own.body = body;
    own.sent_at = 1700000000000;
    own.mine = true;
    own.verified = true;
    post(own.id, message_payload(own), own, seq);
    return own.id;
  }
  void edit(const std::string& target, const std::string& body, std::int64_t seq) {
    const std::string id = new_message_id();
    post(id, json::dump(json::Json{{"v", 1}, {"id", id}, {"ts", 1}, {"type", "edit"}, {"target", target}, {"body", body}}),
         std::nullopt, seq);
  }
  fs::path file(const char* name) const { return t.path / name; }
};

// The profile as a kill would leave it now, `change` done to the copy.
struct KilledCopy {
  TempTree t;
  KilledCopy(const Device& d, const std::function<void(const fs::path&)>& change = {}) {
    fs::copy(d.t.path, t.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (change) change(t.path);
  }
  std::shared_ptr<Messenger> open() const { return Messenger::open(offline(), t.path); }
};

std::vector<ChatMessage> messages(Messenger& m) {
  return m.with_store([](const LocalStore& s) { return s.conversations.at(kConv).messages; });
}

// -1: missing; else the seq of the one copy (0: waiting to go out again).
std::int64_t seq_of(Messenger& m, const std::string& id) {
  std::int64_t seq = -1;
  for (const auto& msg : messages(m))
    if (msg.id == id) {
      EXPECT_EQ(seq, -1) << "shown twice: " << msg.body;
      seq = msg.seq;
    }
  if (seq == 0) {
    auto unsent = m.with_store([](const LocalStore& s) { return s.conversations.at(kConv).unsent; });
    EXPECT_TRUE(std::any_of(unsent.begin(), unsent.end(), [&](const Unsent& u) { return u.id == id; }))
        << "neither settled nor waiting: " << id;
  }
  return seq;
}

size_t records_in_mls(Messenger& m) {
  return m.with_mls([](mls::MlsState& s) { return mls::outgoing(s).size(); });
}

}  // namespace

TEST(StoreJournal, AKillKeepsEverySettledPostOnceAtItsSeq) {
  Device d;
  const std::string store = fsx::read_file(d.file("messages.secret"));
  const std::string one = d.text("one", 11);
  const auto first_entry = fs::file_size(d.file(kJournalFile));
  const std::string two = d.text("two", 12);
  EXPECT_EQ(fsx::read_file(d.file("messages.secret")), store) << "the store was rewritten";
  const std::string journal = fsx::read_file(d.file(kJournalFile));
  EXPECT_EQ(journal.find(one), std::string::npos) << "the journal holds an id in the clear";
  EXPECT_EQ(records_in_mls(*d.m), 2u) << "records leave the MLS state only with a save";

  const auto inside_last_entry = first_entry + (journal.size() - first_entry) / 2;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::int64_t one, two;  // the seqs after the next start
  } cases[] = {
      {"the journal as written", {}, 11, 12},
      {"killed in the last append",
       [&](const fs::path& p) { fs::resize_file(p / kJournalFile, inside_last_entry); }, 11, 0},
      {"killed after the first byte of the first append",
       [&](const fs::path& p) { fs::resize_file(p / kJournalFile, 1); }, 0, 0},
      {"garbled journal",
       [&](const fs::path& p) { std::ofstream(p / kJournalFile, std::ios::binary) << std::string(300, '\xff'); }, 0, 0},
      {"no journal (a version that does not know it opens the store)",
       [&](const fs::path& p) { fs::remove(p / kJournalFile); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KilledCopy copy(d, c.change);
    for (int start = 0; start < 2; ++start) {  // the next start, and the one after it
      SCOPED_TRACE("start " + std::to_string(start));
      auto m = copy.open();
      EXPECT_EQ(seq_of(*m, one), c.one);
      EXPECT_EQ(seq_of(*m, two), c.two);
      EXPECT_FALSE(fs::exists(copy.t.path / kJournalFile)) << "opening folds the journal in";
      EXPECT_EQ(records_in_mls(*m), static_cast<size_t>((c.one == 0) + (c.two == 0)))
          << "only the records of posts still waiting stay";
    }
  }
}

TEST(StoreJournal, ASaveFoldsTheJournalInAndItIsNeverAppliedAgain) {
  Device d;
  const std::string id = d.text("first words", 11);
  d.edit(id, "second words", 12);
  const std::string journal = fsx::read_file(d.file(kJournalFile));
  d.m->save();
  EXPECT_FALSE(fs::exists(d.file(kJournalFile)));
  EXPECT_EQ(records_in_mls(*d.m), 0u);
  // Later the message changes again (another device of the user edits it),
  // and the store is written; the MLS state too, by the next send.
  d.m->with_store_mut([&](LocalStore& s) {
    for (auto& msg : s.conversations[kConv].messages)
      if (msg.id == id) msg.body = "third words";
  });
  d.m->save();
  d.m->with_mls([](mls::MlsState& s) { mls::persist(s); });

  // Killed after a save's write, before it removed the journal: the folded
  // entries name an older store file and are left out.
  KilledCopy copy(d, [&](const fs::path& p) { std::ofstream(p / kJournalFile, std::ios::binary) << journal; });
  auto m = copy.open();
  EXPECT_EQ(seq_of(*m, id), 11);
  for (const auto& msg : messages(*m))
    if (msg.id == id) { EXPECT_EQ(msg.body, "third words"); }
  EXPECT_TRUE(m->with_store([](const LocalStore& s) { return s.conversations.at(kConv).unsent.empty(); }));
}

TEST(StoreJournal, AJournalThatCannotBeWrittenLeavesEachPostToASave) {
  Device d;
  fs::create_directories(d.file(kJournalFile) / "in the way");
  const std::string store = fsx::read_file(d.file("messages.secret"));
  const std::string id = d.text("one", 11);
  EXPECT_NE(fsx::read_file(d.file("messages.secret")), store);
  KilledCopy copy(d);
  EXPECT_EQ(seq_of(*copy.open(), id), 11);
}
