// Users with devices and their messengers on one test organisation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kor_test/messaging_org.hpp"
#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "util/base64.hpp"

// Skips a test that needs network namespaces when not run as root.
#define NEED_ROOT() \
  if (!kor::testnet::have_root()) GTEST_SKIP() << kor::testnet::kNeedRoot

namespace kor::testmsg {

struct Person {
  std::string user_id;
  std::string device_id;
  std::filesystem::path profile;
  std::shared_ptr<session::Connection> conn;
  std::shared_ptr<messenger::Messenger> m;
  std::shared_ptr<std::vector<std::string>> diag = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> diag_mu = std::make_shared<std::mutex>();

  messenger::Messenger& operator*() { return *m; }
  messenger::Messenger* operator->() { return m.get(); }

  void open() {
    auto lines = diag;
    auto mu = diag_mu;
    m = messenger::Messenger::open(conn, profile, [lines, mu](const std::string& l) {
      std::lock_guard lock(*mu);
      lines->push_back(l);
    });
  }
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(*diag_mu);
    return *diag;
  }
  messenger::LocalConversation conversation(const std::string& id) {
    return m->with_store([&](const messenger::LocalStore& s) {
      auto it = s.conversations.find(id);
      return it == s.conversations.end() ? messenger::LocalConversation{} : it->second;
    });
  }
};

struct World {
  MessagingOrg org;
  std::map<std::string, std::string> user_ids;  // username -> id

  // A signed-in device of the user (made on first use) with its messenger.
  Person person(const std::string& username, const std::string& device_id) {
    if (!user_ids.count(username)) user_ids[username] = org.api.add_user(username, display(username), "pw");
    Person p;
    p.user_id = user_ids[username];
    p.device_id = device_id;
    p.profile = org.enroll(device_id, org.files.path / device_id);
    p.conn = org.sign_in(p.profile, p.user_id);
    p.open();
    return p;
  }
  static std::string display(const std::string& username) {
    std::string d = username;
    d[0] = static_cast<char>(d[0] - 32);
    return d;
  }
  // A conversation the server lists, created by the first member, for
  // which no device has made a group yet.
  std::string conversation_without_group(const std::string& id, const std::string& kind, const std::string& name,
                                         const std::vector<std::string>& members) {
    return org.with_state([&](orgserver::State& st) {
      orgserver::Conversation c;
      c.id = id;
      c.kind = kind;
      c.name = name;
      c.created_by = members.at(0);
      c.members = members;
      c.changed_at = ++st.messaging.version;
      st.messaging.conversations[c.id] = c;
      return c.id;
    });
  }
  orgserver::Conversation server_conversation(const std::string& id) {
    return org.with_state([&](orgserver::State& st) { return st.messaging.conversations.at(id); });
  }
  size_t requests_to(const std::string& method, const std::string& path_prefix) {
    size_t n = 0;
    for (const auto& s : org.api.seen())
      if (s.method == method && s.path.rfind(path_prefix, 0) == 0) ++n;
    return n;
  }
};

// Alice opens a conversation with Bob, and Bob joins its group.
// The members' messages of a conversation, without this device's notes.
inline std::vector<messenger::ChatMessage> member_messages(const messenger::LocalConversation& c) {
  std::vector<messenger::ChatMessage> out;
  std::copy_if(c.messages.begin(), c.messages.end(), std::back_inserter(out),
               [](const messenger::ChatMessage& m) { return !messenger::is_note(m); });
  return out;
}

// This device's notes of one kind.
inline std::vector<messenger::ChatMessage> notes_of(const messenger::LocalConversation& c, const std::string& code) {
  std::vector<messenger::ChatMessage> out;
  std::copy_if(c.messages.begin(), c.messages.end(), std::back_inserter(out),
               [&](const messenger::ChatMessage& m) { return messenger::is_note(m) && m.body == code; });
  return out;
}

// The program quits and starts again on the same profile.
inline void restart(Person& p) {
  p->close();
  p.m.reset();
  p.open();
}

// `from` writes, `to` reads it, verified, as the last member message.
inline void says(Person& from, Person& to, const std::string& id, const std::string& text) {
  from->send_text(id, text, std::nullopt);
  to->sync(false);
  auto got = member_messages(to.conversation(id));
  ASSERT_FALSE(got.empty()) << text;
  EXPECT_EQ(got.back().body, text);
  EXPECT_TRUE(got.back().verified) << text;
}

inline std::string open_pair(Person& alice, Person& bob) {
  std::string id = alice->create_conversation("direct", "", "", {bob.user_id});
  bob->sync(false);
  alice->sync(false);
  return id;
}

// Alice opens the channel "Team" with Bob and Carol; all three end in its
// group at the same epoch.
inline std::string open_team(Person& alice, Person& bob, Person& carol) {
  std::string id = alice->create_conversation("channel", "Team", "", {bob.user_id, carol.user_id});
  bob->sync(false);
  carol->sync(false);
  alice->sync(false);
  bob->sync(false);
  return id;
}

// The body of every message of a conversation, in store order.
inline std::vector<std::string> bodies(const messenger::LocalConversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.body);
  return out;
}

// "kind:body:sender_user" of each system message, in store order.
inline std::vector<std::string> system_notes(const messenger::LocalConversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages)
    if (m.kind == "system") out.push_back(m.body + ":" + m.sender_user);
  return out;
}

// True when one of the device's diagnostic lines holds `text`.
inline bool logged(Person& p, const std::string& text) {
  auto lines = p.diagnostics();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The epoch of a device's group and the identities of its leaves.
struct GroupView {
  std::uint64_t epoch = 0;
  std::vector<std::string> identities;
  bool operator==(const GroupView&) const = default;
};
inline GroupView group_of(Person& p, const std::string& id) {
  return p->with_mls([&](mls::MlsState& s) {
    const mls::Group& g = mls::load_group(s, mls::group_id_of(id));
    GroupView v{g.epoch(), {}};
    for (const auto& m : g.members()) v.identities.push_back(trust::seen_member(m).identity);
    return v;
  });
}

// `by` commits the removal of the device `identity` (device id `device`)
// from its group at the server's epoch, as a member's device that does not
// follow this device's rules would.
inline void commit_removal_by_hand(Person& by, const std::string& id, const std::string& identity,
                                   const std::string& device) {
  by->fetch_messages(id);
  const Bytes gid = mls::group_id_of(id);
  auto [commit, epoch] = by->with_mls([&](mls::MlsState& s) {
    mls::Group& g = mls::load_group(s, gid);
    std::vector<std::uint32_t> leaves;
    for (const auto& m : g.members())
      if (trust::seen_member(m).identity == identity) leaves.push_back(m.index);
    Bytes c = g.commit_remove(s.me(), leaves);
    return std::make_pair(c, g.epoch());
  });
  by.conn->post(messenger::conversation_path(id, "/commits"),
                json::Json{{"commit", base64::encode_std(commit)}, {"epoch", epoch}, {"removed", {device}}});
  by->with_mls([&](mls::MlsState& s) {
    mls::load_group(s, gid).merge_pending_commit();
    mls::persist(s);
  });
}

// A text message's payload as a sending device writes it.
inline std::string text_payload(const std::string& id, const std::string& body) {
  return R"({"body":")" + body + R"(","id":")" + id + R"(","ts":1,"type":"text","v":1})";
}

// The fingerprint a device's list shows for a member device ("" when the
// group holds no such device): what the user checked before accepting it.
inline std::string shown_fingerprint(messenger::Messenger& m, const std::string& id, const std::string& identity) {
  for (const auto& d : m.member_devices(id))
    if (d.identity == identity) return d.fingerprint;
  return "";
}

// A device the server makes up under the identity it chooses: alone in a
// group it creates, or joined to the group of a GroupInfo (standard base64)
// by external commit, kept in `commit`.
struct ServerDevice {
  std::string identity;
  mls::Identity me;
  mls::Group group;
  Bytes commit;

  explicit ServerDevice(std::string id) : identity(std::move(id)) {
    me.signature_priv = mls::random_secret(32);
    me.signature_pub = mls::ed25519_public(me.signature_priv);
    me.credential.identity = Bytes(identity.begin(), identity.end());
  }
  void create(const std::string& conversation) { group = mls::Group::create(mls::group_id_of(conversation), me); }
  void join(const std::string& group_info) {
    auto msg = mls::decode<mls::MlsMessage>(base64::decode_std(group_info));
    std::tie(group, commit) = mls::Group::join_external(msg.group_info, me);
  }
  std::string group_info() { return base64::encode_std(group.group_info(me)); }
  std::string fingerprint() const { return trust::fingerprint(identity, me.signature_pub); }
  void apply(const orgserver::StoredMessage& m) {
    group.merge_staged_commit(group.process(mls::decode<mls::MlsMessage>(base64::decode_std(m.payload))));
  }
  std::string encrypt(const std::string& payload) {
    return base64::encode_std(group.encrypt(me, Bytes(payload.begin(), payload.end())));
  }
};

// Stores a message on the server as if it had been posted (the server's
// own hand, for hostile tests).
inline void put_message(World& w, const std::string& id, orgserver::StoredMessage m) {
  w.org.with_state([&](orgserver::State& st) {
    auto& c = st.messaging.conversations.at(id);
    m.seq = ++c.last_seq;
    c.messages.push_back(m);
    c.changed_at = ++st.messaging.version;
  });
}

// `owner` takes `attacker` out of the conversation; every one of `people`
// accepts the others' devices where asked, and then each writes to each
// other and reads them, verified, across a restart.
inline void all_come_back(Person& owner, const std::string& id, const Person& attacker,
                          const std::vector<Person*>& people) {
  owner.conn->delete_(messenger::conversation_path(id, "/members/" + attacker.user_id));
  for (int pass = 0; pass < 4; ++pass)
    for (Person* p : people) {
      (*p)->sync(false);
      for (Person* other : people) {
        const std::string identity = other->user_id + ":" + other->device_id;
        const std::string fingerprint = other == p ? "" : shown_fingerprint(**p, id, identity);
        if (fingerprint.empty()) continue;
        try {
          (*p)->accept_key_change(id, identity, fingerprint);
        } catch (const std::exception&) {
        }
      }
    }
  for (int round = 0; round < 2; ++round) {
    for (Person* from : people)
      for (Person* to : people)
        if (from != to) says(*from, *to, id, "back " + std::to_string(round) + " from " + from->device_id);
    for (Person* p : people) restart(*p);
  }
}

// Runs `body` on a fresh world twice: once with a server that takes the
// first commit posted at an epoch and no later one, once with one that sets
// a change aside for a member's commit at an epoch it has left.
inline void on_either_server(const std::function<void(World&)>& body) {
  for (const bool set_aside : {false, true}) {
    SCOPED_TRACE(set_aside ? "the server sets a change aside" : "the server takes the first commit at an epoch");
    World w;
    w.org.with_state([&](orgserver::State& st) { st.messaging.set_aside_changes = set_aside; });
    body(w);
  }
}

// The last commit the server holds for the conversation.
inline orgserver::StoredMessage last_commit(World& w, const std::string& id) {
  const auto c = w.server_conversation(id);
  for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
    if (it->kind == "commit") return *it;
  return {};
}

// False for what carries no words: a device's word that it is in the group
// (a "join_seen"), which tells a reader nothing its join did not.
inline bool carries_words(const Bytes& plaintext) {
  try {
    const auto p = json::parse(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    return !(p.is_object() && p.value("type", "") == "join_seen");
  } catch (const std::exception&) {
    return true;
  }
}

// `who` makes a group of her own under the conversation's id, brings it to
// `epoch` and posts an external commit into it with its GroupInfo: the right
// id and epochs, so even the checking server takes it. Her group. Its first
// leaf is a key she keeps under her own name, or under `founder`.
inline mls::Group join_a_group_of_her_own(Person& who, const mls::Identity& me, const std::string& id,
                                          std::int64_t epoch, const std::string& founder_identity = "") {
  ServerDevice founder(founder_identity.empty() ? who.user_id + ":dev-own" : founder_identity);
  founder.create(id);
  while (founder.group.epoch() < static_cast<std::uint64_t>(epoch)) {
    founder.group.commit_remove(founder.me, {});
    founder.group.merge_pending_commit();
  }
  auto gi = mls::decode<mls::MlsMessage>(base64::decode_std(founder.group_info())).group_info;
  auto [hers, commit] = mls::Group::join_external(gi, me);
  who.conn->post(messenger::conversation_path(id, "/commits"),
                 json::Json{{"commit", base64::encode_std(commit)},
                            {"epoch", epoch},
                            {"external", true},
                            {"group_info", base64::encode_std(hers.group_info(me))}});
  return std::move(hers);
}

}  // namespace kor::testmsg
