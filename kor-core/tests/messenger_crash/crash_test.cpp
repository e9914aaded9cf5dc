// A device is killed at random moments while it takes in the messages of
// another device and sends its own; after each kill it starts again, and
// nothing it had received or sent may be missing, undecryptable or doubled.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "account.hpp"
#include "kor_test/temp_tree.hpp"
#include "messenger/messenger.hpp"
#include "orgserver.hpp"

using namespace kor;
using namespace kor::crashtest;
using messenger::ChatMessage;
using messenger::Messenger;

namespace {

using kor::test::TempTree;

// A device of the user `user_id` whose files live in `dir`.
Account device_account(orgserver::OrgServer& server, const fs::path& dir, const std::string& user_id,
                       const std::string& username, const std::string& device_id) {
  Account a;
  a.dir = dir;
  a.username = username;
  a.device_id = device_id;
  a.user_id = user_id;
  a.token = server.open_session(a.user_id, device_id);
  a.server_name = server.name();
  a.port = server.port();
  auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
  a.write(key->blob(), server.ca_pem(), server.issue_device_certificate(key->public_key(), device_id));
  return a;
}

Account make_account(orgserver::OrgServer& server, const fs::path& root, const std::string& username,
                     const std::string& device_id) {
  return device_account(server, root / username, server.add_user(username, username, "pw"), username, device_id);
}

// The driver on `account`, its standard output read through a pipe.
struct Driver {
  pid_t pid = -1;
  int out = -1;
  std::string text;  // its output read so far

  Driver(const Account& account, const std::string& conversation, const std::string& label, bool burst = false,
         const char* extra = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string dir = account.dir.string(), log = (account.dir / "driver.log").string();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::close(fds[0]);
      ::execl(KOR_CRASH_DRIVER, KOR_CRASH_DRIVER, dir.c_str(), conversation.c_str(), label.c_str(),
              burst ? "burst" : extra, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
  }

  // Reads its output until it has reported `n` sends (false when it ended first).
  bool await_sends(size_t n) {
    char buf[4096];
    while (std::count(text.begin(), text.end(), '\n') < static_cast<std::ptrdiff_t>(n)) {
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got <= 0) return false;
      text.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Reads its output until it has reported `word` `n` times (false when it
  // ended first).
  bool await_reports(const std::string& word, size_t n) {
    char buf[4096];
    while (reported(word).size() < n) {
      ssize_t got = ::read(out, buf, sizeof buf);
      if (got <= 0) return false;
      text.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Kills it and gives the ids it reported as sent.
  std::vector<std::string> kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out);
    return reported("sent");
  }

  // What the lines "<word> <what>" (or "<word>" alone) of its output
  // report (a line the kill cut off reports nothing: its send had not
  // returned).
  std::vector<std::string> reported(const std::string& word) const {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      if (line == word)
        out.emplace_back();
      else if (line.rfind(word + " ", 0) == 0)
        out.push_back(line.substr(word.size() + 1));
    }
    return out;
  }
};

std::vector<ChatMessage> messages_of(Messenger& m, const std::string& conversation) {
  return m.with_store([&](const messenger::LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it == s.conversations.end() ? std::vector<ChatMessage>{} : it->second.messages;
  });
}

// The test organisation server with Alice's and Bob's accounts.
struct Org {
  TempTree t;
  orgserver::OrgServer server;
  Account alice, bob;
  Org() {
    server.start();
    alice = make_account(server, t.path, "alice", "dev-a");
    bob = make_account(server, t.path, "bob", "dev-b");
  }
  // Alice (on `a`) opens a direct conversation with Bob, whose device joins its group.
  std::string joined_pair(Messenger& a) {
    const std::string conversation = a.create_conversation("direct", "", "", {bob.user_id});
    Messenger::open(bob.connect(), bob.profile())->sync(false);
    a.sync(false);
    return conversation;
  }
};

}  // namespace

TEST(MessengerCrash, NothingReceivedOrSentIsLostWhenTheProcessIsKilled) {
  Org org;
  const Account &alice = org.alice, &bob = org.bob;
  auto a = Messenger::open(alice.connect(), alice.profile());
  const std::string conversation = org.joined_pair(*a);

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> alice_sent, bob_reported;
  for (int round = 0; round < 16 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Driver driver(bob, conversation, "bob r" + std::to_string(round));
    ASSERT_GT(driver.pid, 0);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 2500)(rng));
    int n = 0;
    while (std::chrono::steady_clock::now() < until)
      alice_sent.insert(a->send_text(conversation, "alice r" + std::to_string(round) + " " + std::to_string(n++),
                                     std::nullopt)
                            .id);
    for (auto& id : driver.kill()) bob_reported.insert(id);

    // Bob's next start takes in what is missing and settles what it sent.
    auto b = Messenger::open(bob.connect(), bob.profile());
    b->sync(false);
    a->sync(false);
    std::map<std::string, std::int64_t> bob_has;
    for (const auto& m : messages_of(*b, conversation)) {
      EXPECT_NE(m.kind, "undecryptable") << "seq " << m.seq;
      EXPECT_TRUE(bob_has.emplace(m.id, m.seq).second) << "stored twice: " << m.body;
      if (m.mine) { EXPECT_GT(m.seq, 0) << "never settled: " << m.body; }
    }
    for (const auto& id : alice_sent) EXPECT_TRUE(bob_has.count(id)) << "received and lost: " << id;
    for (const auto& id : bob_reported) EXPECT_TRUE(bob_has.count(id)) << "sent and lost: " << id;
    // Whatever reached the server from Bob is on Bob's device, at its seq.
    for (const auto& m : messages_of(*a, conversation)) {
      if (m.sender_user != bob.user_id) continue;
      auto it = bob_has.find(m.id);
      EXPECT_TRUE(it != bob_has.end() && it->second == m.seq) << "on the server, not on the device: " << m.body;
    }
  }
}

// Each round a new direct conversation: Alice writes at once, before Bob's
// device has joined its group; Bob's device joins and writes until it is
// killed at a random moment. After Bob's next start each side has every
// message the other sent, once and readable.
TEST(MessengerCrash, TheFirstWordsOfANewConversationSurviveAKill) {
  Org org;
  const Account& alice = org.alice;
  auto a = Messenger::open(alice.connect(), alice.profile());

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 8 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new colleague each round: a pair has one direct conversation.
    const std::string r = std::to_string(round);
    const Account bob = round == 0 ? org.bob : make_account(org.server, org.t.path, "bob" + r, "dev-b" + r);
    const std::string conversation = a->create_conversation("direct", "", "", {bob.user_id});
    Driver driver(bob, conversation, "bob r" + std::to_string(round));
    ASSERT_GT(driver.pid, 0);
    const std::string first = a->send_text(conversation, "alice r" + std::to_string(round), std::nullopt).id;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    std::vector<std::string> bob_sent = driver.kill();

    auto b = Messenger::open(bob.connect(), bob.profile());
    b->sync(false);
    a->sync(false);
    b->sync(false);
    auto count = [](const std::vector<ChatMessage>& list, const std::string& id) {
      return std::count_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == id; });
    };
    const auto on_bob = messages_of(*b, conversation), on_alice = messages_of(*a, conversation);
    for (const auto& m : on_bob) EXPECT_NE(m.kind, "undecryptable") << "seq " << m.seq;
    for (const auto& m : on_alice) EXPECT_NE(m.kind, "undecryptable") << "seq " << m.seq;
    EXPECT_EQ(count(on_bob, first), 1) << "Alice's first words on Bob's device";
    for (const auto& id : bob_sent) EXPECT_EQ(count(on_alice, id), 1) << "Bob's message on Alice's device: " << id;
  }
}

// Bob's device sends one message right after the other, with no intake pass
// in between, and is killed at a random moment. Every message it had shown
// as sent is on the device after the next start, once, settled before any
// sync pass, at the seq the server gave it.
TEST(MessengerCrash, SentMessageSurvivesKill) {
  Org org;
  auto a = Messenger::open(org.alice.connect(), org.alice.profile());
  const std::string conversation = org.joined_pair(*a);
  const Account& bob = org.bob;
  std::set<std::string> reported;  // what the device showed as sent

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 24 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Driver driver(bob, conversation, "bob r" + std::to_string(round), true);
    ASSERT_GT(driver.pid, 0);
    // Killed in the midst of its sends, once the first has returned.
    ASSERT_TRUE(driver.await_sends(1)) << "the device ended before sending";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    for (auto& id : driver.kill()) reported.insert(id);

    auto b = Messenger::open(bob.connect(), bob.profile());
    std::map<std::string, int> times;
    std::map<std::string, std::int64_t> seq_at_start;
    for (const auto& m : messages_of(*b, conversation)) {
      ++times[m.id];
      seq_at_start[m.id] = m.seq;
    }
    for (const auto& id : reported) {
      EXPECT_EQ(times[id], 1) << "shown as sent, then lost: " << id;
      // Settled from the disk alone, before the server is asked anything.
      EXPECT_GT(seq_at_start[id], 0) << "shown as sent, not settled at the next start: " << id;
    }
    b->sync(false);
    a->sync(false);
    std::map<std::string, std::int64_t> bob_has;
    for (const auto& m : messages_of(*b, conversation)) {
      EXPECT_TRUE(bob_has.emplace(m.id, m.seq).second) << "stored twice: " << m.body;
      if (m.mine) { EXPECT_GT(m.seq, 0) << "never settled: " << m.body; }
    }
    for (const auto& m : messages_of(*a, conversation)) {
      if (m.sender_user != bob.user_id) continue;
      auto it = bob_has.find(m.id);
      EXPECT_TRUE(it != bob_has.end() && it->second == m.seq) << "on the server, not on the device: " << m.body;
    }
  }
}

// Alice accepts Bob's new device and is killed at a random moment around
// it. After her next start the acceptance is whole or not there at all: a
// device accepted in "mls.secret" holds nothing, and an acceptance the
// conversation shows is one the keys hold.
TEST(MessengerCrash, AnAcceptanceCutShortLeavesNoHoldBehindIt) {
  Org org;
  const Account& alice = org.alice;
  std::string conversation;
  {
    auto a = Messenger::open(alice.connect(), alice.profile());
    conversation = org.joined_pair(*a);
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int whole = 0, none = 0;
  for (int round = 0; round < 16 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    // Bob's new device joins: Alice's device holds it until she accepts.
    const Account laptop =
        device_account(org.server, org.t.path / ("bob-" + r), org.bob.user_id, org.bob.username, "dev-b" + r);
    Messenger::open(laptop.connect(), laptop.profile())->sync(false);
    const std::string identity = org.bob.user_id + ":" + laptop.device_id;

    Driver driver(alice, conversation, "accept", false, identity.c_str());
    ASSERT_GT(driver.pid, 0);
    ASSERT_TRUE(driver.await_sends(1)) << "the device ended before taking messages in";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    driver.kill();

    auto a = Messenger::open(alice.connect(), alice.profile());
    const bool trusted = a->with_mls([&](mls::MlsState& s) {
      const mls::Group& g = mls::load_group(s, mls::group_id_of(conversation));
      return trust::device_trust(s).untrusted(g.members()).empty();
    });
    const auto shown = messages_of(*a, conversation);
    const bool noted = std::any_of(shown.begin(), shown.end(), [&](const ChatMessage& m) {
      return m.kind == "system" && m.body == "key_accepted" && m.id.find(identity) != std::string::npos;
    });
    const bool held = a->with_store([&](const messenger::LocalStore& s) { return s.conversations.at(conversation).key_change; });
    EXPECT_EQ(held, !trusted) << "the hold mark against the keys";
    if (noted) { EXPECT_TRUE(trusted) << "an acceptance shown that the keys do not hold"; }
    (trusted ? whole : none)++;
    if (!trusted) a->accept_key_change(conversation, identity, crashtest::shown_fingerprint(*a, conversation, identity));
    EXPECT_NO_THROW(a->send_text(conversation, "after round " + r, std::nullopt));
  }
  std::printf("accepted whole %d, not at all %d\n", whole, none);
}

// Two threads of Bob's device send, each with its own copy of the
// messenger as a command holds one, while the device ends that messenger
// again and again: it restarts it, signs out and in, or quits; and the
// process is killed at a random moment. Every message of Bob's reads on
// Alice's device (no sending generation spent twice); what a closing
// messenger kept as not sent goes with the next one; a send that a closed
// messenger refused posted nothing.
TEST(MessengerCrash, SendNeverOutlivesItsMessenger) {
  Org org;
  auto a = Messenger::open(org.alice.connect(), org.alice.profile());
  const std::string conversation = org.joined_pair(*a);
  const Account& bob = org.bob;

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::set<std::string> sent, kept, refused;
  const char* const ends[] = {"restart", "sign-out", "quit"};
  for (int round = 0; round < 12 && !HasFailure(); ++round) {
    const std::string how = ends[round % 3];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + how);
    Driver driver(bob, conversation, "race", false, how.c_str());
    ASSERT_GT(driver.pid, 0);
    // Once it has ended a messenger and opened the next, killed at a random
    // moment; one that quits ends by itself.
    if (how == "quit") {
      EXPECT_FALSE(driver.await_reports("opened", 2)) << "it went on after quitting";
    } else {
      ASSERT_TRUE(driver.await_reports("opened", 2)) << "the device ended before its next messenger";
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    }
    for (auto& id : driver.kill()) sent.insert(id);
    for (auto& id : driver.reported("kept")) kept.insert(id);
    for (auto& body : driver.reported("refused")) refused.insert(body);

    auto b = Messenger::open(bob.connect(), bob.profile());
    b->sync(false);
    a->sync(false);
    std::map<std::string, int> on_alice;
    std::set<std::string> bodies;
    for (const auto& m : messages_of(*a, conversation)) {
      EXPECT_NE(m.kind, "undecryptable") << "seq " << m.seq << ": a sending generation spent twice";
      ++on_alice[m.id];
      bodies.insert(m.body);
    }
    for (const auto& id : sent) EXPECT_EQ(on_alice[id], 1) << "sent: " << id;
    for (const auto& id : kept) EXPECT_EQ(on_alice[id], 1) << "kept as not sent, then not sent: " << id;
    for (const auto& body : refused) EXPECT_FALSE(bodies.count(body)) << "refused, yet posted: " << body;
    for (const auto& m : messages_of(*b, conversation))
      if (m.mine) { EXPECT_GT(m.seq, 0) << "never sent: " << m.body; }
  }
  std::printf("sent %zu, kept for the next messenger %zu, refused %zu\n", sent.size(), kept.size(), refused.size());
}
