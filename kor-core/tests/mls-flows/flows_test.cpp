// Groups between independent device states: creation, external joins,
// messages, removals, exporters, persistence, and refusal of forged input.
#include <gtest/gtest.h>

#include <filesystem>

#include "kor_test/temp_tree.hpp"
#include "mls/crypto.hpp"
#include "mls/framing.hpp"
#include "mls/hpke.hpp"
#include "mls/keyschedule.hpp"
#include "mls/state.hpp"
#include "kor_test/forged_mls.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;
namespace fs = std::filesystem;

namespace {

struct TempDir : kor::test::TempTree {
  fs::path file(const std::string& name) const { return path / name; }
  fs::path sub(const std::string& name) const {
    fs::create_directories(path / name);
    return path / name;
  }
};

const Bytes kConv = group_id_of("conv-1");

struct Device {
  std::unique_ptr<MlsState> state;
  Group& group() { return load_group(*state, kConv); }
};

Device device(const TempDir& dir, const std::string& identity) {
  return Device{open(dir.sub(identity) / "mls.secret", identity)};
}

// Processes a message of another member and merges a commit; throws on refusal.
Received deliver(Device& d, const Bytes& wire) {
  Group& g = d.group();
  Received r = g.process(decode<MlsMessage>(wire));
  if (r.kind == Received::Kind::commit) g.merge_staged_commit(r);
  persist(*d.state);
  return r;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

SecretBytes media_key(Device& d) { return d.group().export_secret("korvale call media key", kConv, 32); }

// Two members A (creator) and B (joined externally) in one group.
struct Pair {
  TempDir dir;
  Device a = device(dir, "u1:da");
  Device b = device(dir, "u2:db");
  Pair() {
    create_group(*a.state, kConv);
    persist(*a.state);
    auto [commit, info] = join_external(*b.state, kConv, export_group_info(*a.state, kConv));
    deliver(a, commit);
  }
};

}  // namespace

TEST(MlsFlows, GroupLifecycleBetweenThreeDevices) {
  TempDir dir;
  Device a = device(dir, "u1:da"), b = device(dir, "u2:db"), c = device(dir, "u3:dc");

  create_group(*a.state, kConv);
  persist(*a.state);
  EXPECT_EQ(a.group().epoch(), 0u);

  // B joins from A's GroupInfo by external commit; A follows the commit.
  auto [commit_b, info_b] = join_external(*b.state, kConv, export_group_info(*a.state, kConv));
  EXPECT_EQ(b.group().epoch(), 1u);
  auto r = deliver(a, commit_b);
  EXPECT_EQ(r.kind, Received::Kind::commit);
  EXPECT_EQ(a.group().epoch(), 1u);
  EXPECT_EQ(a.group().tree_hash(), b.group().tree_hash());
  EXPECT_EQ(media_key(a), media_key(b));

  // Messages both ways, with the sender's credential.
  auto m1 = deliver(b, a.group().encrypt(a.state->me(), text("hello b")));
  EXPECT_EQ(m1.application_data, text("hello b"));
  EXPECT_EQ(credential_identity(*m1.sender_credential), "u1:da");
  auto m2 = deliver(a, b.group().encrypt(b.state->me(), text("hello a")));
  EXPECT_EQ(m2.application_data, text("hello a"));
  EXPECT_EQ(credential_identity(*m2.sender_credential), "u2:db");

  // C joins from the GroupInfo that B published with its join.
  auto [commit_c, info_c] = join_external(*c.state, kConv, info_b);
  deliver(a, commit_c);
  deliver(b, commit_c);
  for (Device* d : {&a, &b}) EXPECT_EQ(d->group().epoch(), 2u);
  EXPECT_EQ(media_key(a), media_key(c));
  EXPECT_EQ(media_key(b), media_key(c));
  EXPECT_EQ(a.group().members().size(), 3u);
  EXPECT_EQ(deliver(a, c.group().encrypt(c.state->me(), text("from c"))).application_data, text("from c"));

  // A removes B: pending until merged; C follows; B learns it is out.
  Bytes last_words = b.group().encrypt(b.state->me(), text("bye"));
  auto b_members = members_of_devices(a.group(), {"db"});
  ASSERT_EQ(b_members.size(), 1u);
  Bytes removal = a.group().commit_remove(a.state->me(), {b_members[0].index});
  EXPECT_TRUE(a.group().has_pending_commit());
  EXPECT_EQ(a.group().epoch(), 2u);
  a.group().merge_pending_commit();
  persist(*a.state);
  EXPECT_EQ(a.group().epoch(), 3u);
  Received removed_b = deliver(c, removal);
  ASSERT_EQ(removed_b.removed.size(), 1u);
  EXPECT_EQ(credential_identity(removed_b.removed[0].credential), "u2:db");
  EXPECT_EQ(c.group().epoch(), 3u);
  EXPECT_EQ(media_key(a), media_key(c));
  EXPECT_EQ(a.group().tree_hash(), c.group().tree_hash());
  // Sent by B while still a member: readable after the removal.
  auto bye = deliver(c, last_words);
  EXPECT_EQ(bye.application_data, text("bye"));
  EXPECT_EQ(credential_identity(*bye.sender_credential), "u2:db");
  deliver(b, removal);
  EXPECT_FALSE(b.group().is_active());
  EXPECT_ANY_THROW(b.group().encrypt(b.state->me(), text("x")));
  EXPECT_ANY_THROW(media_key(b));

  Bytes after = c.group().encrypt(c.state->me(), text("without b"));
  EXPECT_EQ(deliver(a, after).application_data, text("without b"));

  // A message of an older epoch (within the kept window) still decrypts.
  Bytes old_msg;
  {
    // C sends in epoch 3, A commits again (epoch 4), then C's message arrives.
    old_msg = c.group().encrypt(c.state->me(), text("late"));
    Device d = device(dir, "u4:dd");
    auto [commit_d, info_d] = join_external(*d.state, kConv, export_group_info(*a.state, kConv));
    deliver(a, commit_d);
    deliver(c, commit_d);
    EXPECT_EQ(deliver(a, old_msg).application_data, text("late"));
    EXPECT_EQ(media_key(a), media_key(d));
  }

  // Persistence: a reopened state continues where it stopped.
  persist(*a.state);
  SecretBytes key_before = media_key(a);
  std::uint64_t epoch_before = a.group().epoch();
  auto path = a.state->path;
  a.state.reset();
  a.state = open(path, "u1:da");
  EXPECT_EQ(a.group().epoch(), epoch_before);
  EXPECT_EQ(media_key(a), key_before);
  EXPECT_EQ(deliver(a, c.group().encrypt(c.state->me(), text("after reopen"))).application_data, text("after reopen"));
  EXPECT_EQ(deliver(c, a.group().encrypt(a.state->me(), text("reply"))).application_data, text("reply"));
}

TEST(MlsFlows, ClearedRemovalLeavesTheGroupUsable) {
  Pair p;
  Bytes removal = p.a.group().commit_remove(p.a.state->me(), {p.b.group().own_leaf()});
  p.a.group().clear_pending_commit();
  EXPECT_FALSE(p.a.group().has_pending_commit());
  EXPECT_EQ(p.a.group().epoch(), 1u);
  // The next message uses a fresh generation and B reads it.
  EXPECT_EQ(deliver(p.b, p.a.group().encrypt(p.a.state->me(), text("still here"))).application_data,
            text("still here"));
  EXPECT_EQ(media_key(p.a), media_key(p.b));
}

namespace {
// The membership key of the current epoch, read from the group's saved state
// (members send proposals only through their own code, so tests forge them).
SecretBytes membership_key_of(const Group& g) {
  Bytes state = g.serialize();
  Reader r(state);
  r.u32();
  GroupContext gc;
  read(r, gc);
  r.vec();  // tree
  r.u32();  // own leaf
  r.u8();   // active
  r.vec();  // interim transcript hash
  r.vec();  // confirmation tag
  for (int i = 0; i < 5; ++i) r.vec();  // init, sender data, exporter, external, confirmation key
  Bytes k = r.vec();
  return SecretBytes(k.begin(), k.end());
}

// The current epoch's sender-data secret and secret tree, from the saved state.
std::pair<SecretBytes, SecretTree> message_secrets_of(const Group& g) {
  Bytes state = g.serialize();
  Reader r(state);
  r.u32();
  GroupContext gc;
  read(r, gc);
  r.vec();
  r.u32();
  r.u8();
  r.vec();
  r.vec();
  r.vec();  // init secret
  Bytes sds = r.vec();
  for (int i = 0; i < 6; ++i) r.vec();
  SecretTree tree = SecretTree::read_from(r);
  return {SecretBytes(sds.begin(), sds.end()), std::move(tree)};
}

MlsMessage remove_proposal(Device& from, std::uint32_t removed, bool with_tag) {
  Group& g = from.group();
  FramedContent content;
  content.group_id = kConv;
  content.epoch = g.epoch();
  content.sender = {kSenderMember, g.own_leaf()};
  content.content_type = kContentProposal;
  content.proposal.type = kProposalRemove;
  content.proposal.removed = removed;
  MlsMessage m;
  m.wire_format = kWirePublic;
  m.public_message.content = content;
  Bytes ctx = g.context().encode();
  m.public_message.auth.signature = sign_content(from.state->signer.private_key, kWirePublic, content, ctx);
  m.public_message.membership_tag =
      with_tag ? membership_tag(membership_key_of(g), content, m.public_message.auth, ctx) : Bytes(32, 0);
  return m;
}
}  // namespace

TEST(MlsFlows, ProposalsAreCommittedByReference) {
  Pair p;
  TempDir dir2;
  Device c = device(dir2, "u3:dc"), d = device(dir2, "u4:dd");
  for (Device* joiner : {&c, &d}) {
    auto [commit, info] = join_external(*joiner->state, kConv, export_group_info(*p.a.state, kConv));
    for (Device* m : {&p.a, &p.b, &c})
      if (m != joiner && (m != &c || joiner == &d)) deliver(*m, commit);
  }
  std::uint32_t c_leaf = c.group().own_leaf(), d_leaf = d.group().own_leaf();

  // Without B's membership tag the proposal is refused.
  EXPECT_ANY_THROW(p.a.group().process(remove_proposal(p.b, c_leaf, false)));
  EXPECT_EQ(p.a.group().pending_proposals(), 0u);

  // B proposes removing C; A and D store the proposal, a replay is refused.
  MlsMessage proposal = remove_proposal(p.b, c_leaf, true);
  EXPECT_EQ(p.a.group().process(proposal).kind, Received::Kind::proposal);
  EXPECT_ANY_THROW(p.a.group().process(proposal));
  d.group().process(proposal);
  EXPECT_EQ(p.a.group().pending_proposals(), 1u);
  // No application message while a proposal waits.
  EXPECT_ANY_THROW(p.a.group().encrypt(p.a.state->me(), text("x")));

  // A's commit carries B's stored proposal by reference.
  Bytes commit = p.a.group().commit_remove(p.a.state->me(), {});
  p.a.group().merge_pending_commit();
  deliver(d, commit);
  EXPECT_FALSE(p.a.group().member(c_leaf).has_value());
  EXPECT_TRUE(p.a.group().member(d_leaf).has_value());
  EXPECT_EQ(media_key(p.a), media_key(d));
  EXPECT_EQ(p.a.group().pending_proposals(), 0u);
  // A member that does not hold the referenced proposal cannot follow the commit.
  EXPECT_ANY_THROW(p.b.group().process(decode<MlsMessage>(commit)));
}

// Each entry flips one byte of one field of a PrivateMessage; every result must
// be refused and leave the receiver able to read the genuine message.
TEST(MlsFlows, TamperedPrivateMessagesAreRefused) {
  Pair p;
  Bytes genuine = p.a.group().encrypt(p.a.state->me(), text("the real one"));
  const MlsMessage base = decode<MlsMessage>(genuine);
  struct Case {
    const char* name;
    std::function<void(PrivateMessage&)> change;
  };
  const Case cases[] = {
      {"group id", [](PrivateMessage& m) { m.group_id[0] ^= 1; }},
      {"epoch", [](PrivateMessage& m) { m.epoch ^= 1; }},
      {"content type", [](PrivateMessage& m) { m.content_type = kContentProposal; }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(1); }},
      {"sender data head", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"sender data tag", [](PrivateMessage& m) { m.encrypted_sender_data.back() ^= 1; }},
      {"ciphertext head", [](PrivateMessage& m) { m.ciphertext[0] ^= 1; }},
      {"ciphertext middle", [](PrivateMessage& m) { m.ciphertext[m.ciphertext.size() / 2] ^= 1; }},
      {"ciphertext tag", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }},
      {"truncated ciphertext", [](PrivateMessage& m) { m.ciphertext.resize(10); }},
  };
  Bytes before = p.b.group().serialize();
  for (const auto& c : cases) {
    MlsMessage m = base;
    c.change(m.private_message);
    EXPECT_ANY_THROW(p.b.group().process(m)) << c.name;
    EXPECT_EQ(p.b.group().serialize(), before) << c.name;
  }
  // Bytes of the wire form cut short do not decode.
  Bytes cut(genuine.begin(), genuine.end() - 1);
  EXPECT_ANY_THROW(decode<MlsMessage>(cut));

  EXPECT_EQ(deliver(p.b, genuine).application_data, text("the real one"));
  // The same generation again is a replay.
  EXPECT_ANY_THROW(p.b.group().process(base));
}

TEST(MlsFlows, GenerationWindow) {
  Pair p;
  std::vector<Bytes> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(p.a.group().encrypt(p.a.state->me(), text("m" + std::to_string(i))));
  // Deliver the newest first: up to five generations back remain readable.
  EXPECT_EQ(deliver(p.b, sent[7]).application_data, text("m7"));
  EXPECT_EQ(deliver(p.b, sent[3]).application_data, text("m3"));
  EXPECT_EQ(deliver(p.b, sent[2]).application_data, text("m2"));
  EXPECT_ANY_THROW(p.b.group().process(decode<MlsMessage>(sent[1])));  // beyond the window
  EXPECT_ANY_THROW(p.b.group().process(decode<MlsMessage>(sent[3])));  // replay of a late one
  // A jump of more than 1000 generations is refused.
  for (int i = 0; i < 1001; ++i) p.a.group().encrypt(p.a.state->me(), text("skip"));
  EXPECT_ANY_THROW(p.b.group().process(decode<MlsMessage>(p.a.group().encrypt(p.a.state->me(), text("far")))));
}

TEST(MlsFlows, MessagesOfOtherEpochsAreRefused) {
  Pair p;
  TempDir dir2;
  Bytes old_epoch = p.a.group().encrypt(p.a.state->me(), text("epoch 1"));
  // Move six epochs ahead by repeated joins of fresh devices; epoch 1 falls out of the window.
  for (int i = 0; i < 6; ++i) {
    Device d = device(dir2, "u9:dx" + std::to_string(i));
    auto [commit, info] = join_external(*d.state, kConv, export_group_info(*p.a.state, kConv));
    deliver(p.a, commit);
    deliver(p.b, commit);
  }
  EXPECT_ANY_THROW(p.b.group().process(decode<MlsMessage>(old_epoch)));
  // A message claiming a future epoch is refused as well.
  MlsMessage m = decode<MlsMessage>(p.a.group().encrypt(p.a.state->me(), text("now")));
  m.private_message.epoch += 1;
  EXPECT_ANY_THROW(p.b.group().process(m));
}

namespace {
// B's external commit into A's group, decoded, with B's signing key at hand.
struct ExternalCommit {
  Pair p;
  TempDir dir2;
  Device c = device(dir2, "u3:dc");
  Bytes info = export_group_info(*p.a.state, kConv);
  MlsMessage commit;
  GroupInfo gi;
  ExternalCommit() {
    commit = decode<MlsMessage>(join_external(*c.state, kConv, info).first);
    gi = decode<MlsMessage>(info).group_info;
  }
  // Re-signs the content (and optionally the path leaf) as the joiner would.
  void resign(bool leaf) {
    auto& pm = commit.public_message;
    auto& l = pm.content.commit.path->leaf_node;
    if (leaf) l.sign(c.state->signer.private_key, kConv, 2);
    pm.auth.signature = sign_content(c.state->signer.private_key, kWirePublic, pm.content, gi.group_context.encode());
  }
};
}  // namespace

TEST(MlsFlows, TamperedCommitsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ExternalCommit&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"bad parent hash",
       [](ExternalCommit& x) {
         x.commit.public_message.content.commit.path->leaf_node.parent_hash[0] ^= 1;
         x.resign(true);
       },
       "parent hash"},
      {"leaf signature", [](ExternalCommit& x) { x.commit.public_message.content.commit.path->leaf_node.signature[0] ^= 1; },
       "signature"},
      {"content signature", [](ExternalCommit& x) { x.commit.public_message.auth.signature[5] ^= 1; }, "signature"},
      {"confirmation tag", [](ExternalCommit& x) { x.commit.public_message.auth.confirmation_tag[0] ^= 1; },
       "confirmation tag"},
      {"wrong epoch",
       [](ExternalCommit& x) {
         x.commit.public_message.content.epoch += 1;
         x.resign(false);
       },
       "epoch"},
      {"kem output",
       [](ExternalCommit& x) {
         x.commit.public_message.content.commit.proposals[0].proposal.kem_output[3] ^= 1;
         x.resign(false);
       },
       "confirmation tag"},
      {"path key",
       [](ExternalCommit& x) {
         x.commit.public_message.content.commit.path->nodes[0].encryption_key[0] ^= 1;
         x.resign(false);
       },
       ""},
      {"no path",
       [](ExternalCommit& x) {
         x.commit.public_message.content.commit.path.reset();
         x.commit.public_message.auth.signature = Bytes(64, 0);
       },
       "path"},
      {"second ExternalInit",
       [](ExternalCommit& x) {
         auto& props = x.commit.public_message.content.commit.proposals;
         props.push_back(props[0]);
         x.resign(false);
       },
       "ExternalInit"},
  };
  for (const auto& c : cases) {
    ExternalCommit x;
    Bytes before = x.p.a.group().serialize();
    c.change(x);
    try {
      x.p.a.group().process(x.commit);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.full().find(c.error), std::string::npos) << c.name << ": " << e.full();
    }
    EXPECT_EQ(x.p.a.group().serialize(), before) << c.name;
  }
}

TEST(MlsFlows, ACommitOfAnOlderEpochIsRefused) {
  Pair p;
  TempDir dir2;
  Device c = device(dir2, "u3:dc");
  Device d = device(dir2, "u4:dd");
  Bytes info = export_group_info(*p.a.state, kConv);
  auto [commit_c, info_c] = join_external(*c.state, kConv, info);
  auto [commit_d, info_d] = join_external(*d.state, kConv, info);
  deliver(p.a, commit_c);
  // D's commit was built on the epoch that C's commit ended.
  auto m = decode<MlsMessage>(commit_d);
  EXPECT_LT(protocol_info(m)->epoch, p.a.group().epoch());
  EXPECT_ANY_THROW(p.a.group().process(m));
}

namespace {
// A valid key package of a new device, with its signature key.
std::pair<KeyPackage, SecretBytes> key_package(const std::string& identity) {
  SecretBytes sig = random_secret(32);
  auto init = hpke_generate(), enc = hpke_generate();
  KeyPackage kp;
  kp.init_key = init.pub;
  kp.leaf_node.encryption_key = enc.pub;
  kp.leaf_node.signature_key = ed25519_public(sig);
  kp.leaf_node.credential.identity = text(identity);
  kp.leaf_node.capabilities.versions = {1};
  kp.leaf_node.capabilities.cipher_suites = {1};
  kp.leaf_node.not_after = ~0ull;
  kp.leaf_node.sign(sig, {}, 0);
  kp.signature = sign_with_label(sig, "KeyPackageTBS", kp.tbs());
  return {kp, sig};
}
}  // namespace

TEST(MlsFlows, AJoinersAddRequestIsCheckedAndDropped) {
  Pair p;
  auto [kp, sig] = key_package("u5:de");
  MlsMessage m;
  m.wire_format = kWirePublic;
  auto& c = m.public_message.content;
  c.group_id = kConv;
  c.epoch = p.a.group().epoch();
  c.sender = {kSenderNewMemberProposal, 0};
  c.content_type = kContentProposal;
  c.proposal.type = kProposalAdd;
  c.proposal.key_package = kp;
  m.public_message.auth.signature = sign_content(sig, kWirePublic, c, {});
  EXPECT_EQ(p.a.group().process(m).kind, Received::Kind::proposal);
  EXPECT_EQ(p.a.group().pending_proposals(), 0u);
  m.public_message.auth.signature[0] ^= 1;
  EXPECT_ANY_THROW(p.a.group().process(m));
}

// A member's removal commit, re-sent as a public message after a change to its
// path leaf that the committer re-signed: each change must be refused.
TEST(MlsFlows, TamperedMemberCommitsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(LeafNode&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"bad parent hash", [](LeafNode& l) { l.parent_hash[1] ^= 1; }, "parent hash"},
      {"other identity", [](LeafNode& l) { l.credential.identity = text("u2:db"); }, "credential"},
  };
  for (const auto& c : cases) {
    Pair p;
    TempDir dir2;
    Device d = device(dir2, "u3:dc");
    auto [join, info] = join_external(*d.state, kConv, export_group_info(*p.a.state, kConv));
    deliver(p.a, join);
    deliver(p.b, join);
    Bytes before = d.group().serialize();
    auto [sds, tree] = message_secrets_of(d.group());
    Bytes wire = p.a.group().commit_remove(p.a.state->me(), {p.b.group().own_leaf()});
    auto dec = decrypt_private(decode<MlsMessage>(wire).private_message, tree, sds);

    Group& g = d.group();
    Bytes ctx = g.context().encode();
    FramedContent content = dec.content;
    LeafNode& leaf = content.commit.path->leaf_node;
    c.change(leaf);
    leaf.sign(p.a.state->signer.private_key, kConv, p.a.group().own_leaf());
    MlsMessage m;
    m.wire_format = kWirePublic;
    m.public_message.content = content;
    m.public_message.auth = dec.auth;
    m.public_message.auth.signature = sign_content(p.a.state->signer.private_key, kWirePublic, content, ctx);
    m.public_message.membership_tag = membership_tag(membership_key_of(g), content, m.public_message.auth, ctx);
    try {
      g.process(m);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.full().find(c.error), std::string::npos) << c.name << ": " << e.full();
    }
    EXPECT_EQ(g.serialize(), before) << c.name;
  }
}

namespace {
// What a hostile outsider can send, since nothing of it needs more than the
// public GroupInfo.
MlsMessage external_commit_removing(Device& joiner, const Bytes& info_message,
                                    const std::vector<std::uint32_t>& removed) {
  return kor::test::forged_external_commit(joiner.state->me(), info_message, removed);
}
}  // namespace

// One device, one leaf, and every leaf joins by itself: a second leaf under
// a member's name, or a member bringing in a device, is refused.
TEST(MlsFlows, DuplicateLeafAndMemberAddsAreRefused) {
  Pair p;
  KeyPackage kp = key_package("u1:dghost").first;
  MlsMessage add = remove_proposal(p.b, 0, true);
  auto& content = add.public_message.content;
  content.proposal.type = kProposalAdd;
  content.proposal.key_package = kp;
  Bytes ctx = p.b.group().context().encode();
  add.public_message.auth.signature = sign_content(p.b.state->signer.private_key, kWirePublic, content, ctx);
  add.public_message.membership_tag = membership_tag(membership_key_of(p.b.group()), content, add.public_message.auth, ctx);

  const Bytes info = export_group_info(*p.a.state, kConv);
  struct Case {
    const char* name;
    MlsMessage message;
    const char* error;
  };
  const Case refused[] = {
      {"a second leaf under a member's name", kor::test::forged_external_commit(kor::test::forged_identity("u2:db"), info, {}),
       "two leaves of one device"},
      {"a member proposes adding a device", add, "external commit only"},
  };
  for (const auto& k : refused) {
    Bytes before = p.a.group().serialize();
    try {
      p.a.group().process(k.message);
      ADD_FAILURE() << k.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.full().find(k.error), std::string::npos) << k.name << ": " << e.full();
    }
    EXPECT_EQ(p.a.group().serialize(), before) << k.name;
  }
  // The joiner's own name comes with an external commit, for the messenger
  // to hold against the device that posted it.
  Received r = p.a.group().process(kor::test::forged_external_commit(kor::test::forged_identity("u7:dx"), info, {}));
  ASSERT_TRUE(r.sender_credential);
  EXPECT_EQ(credential_identity(*r.sender_credential), "u7:dx");
}

TEST(MlsFlows, AnExternalCommitRemovesAtMostTheJoinersEarlierLeaf) {
  Pair p;
  TempDir dir2, dir3;
  // C joins; later C comes back from a new device state (same identity, new keys).
  Device c = device(dir2, "u3:dc");
  deliver(p.a, join_external(*c.state, kConv, export_group_info(*p.a.state, kConv)).first);
  Device c_again = device(dir3, "u3:dc");
  Device outsider = device(dir3, "u9:dx");
  const std::uint32_t a_leaf = p.a.group().own_leaf(), b_leaf = p.b.group().own_leaf(), c_leaf = c.group().own_leaf();
  Bytes info = export_group_info(*p.a.state, kConv);

  struct Case {
    const char* name;
    Device* joiner;
    std::vector<std::uint32_t> removed;
    const char* error;
  };
  const Case refused[] = {
      {"an outsider removes a member", &outsider, {b_leaf}, "other than the joiner"},
      {"an outsider removes the receiver", &outsider, {a_leaf}, "other than the joiner"},
      {"a returning member removes another one", &c_again, {b_leaf}, "other than the joiner"},
      {"two removals", &c_again, {c_leaf, b_leaf}, "more than one member"},
  };
  for (const auto& k : refused) {
    Bytes before = p.a.group().serialize();
    try {
      p.a.group().process(external_commit_removing(*k.joiner, info, k.removed));
      ADD_FAILURE() << k.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(e.full().find(k.error), std::string::npos) << k.name << ": " << e.full();
    }
    EXPECT_EQ(p.a.group().serialize(), before) << k.name;
  }

  // Replacing its own earlier leaf is allowed, and the result names it.
  Received r = p.a.group().process(external_commit_removing(c_again, info, {c_leaf}));
  ASSERT_EQ(r.removed.size(), 1u);
  EXPECT_EQ(r.removed[0].index, c_leaf);
  EXPECT_EQ(credential_identity(r.removed[0].credential), "u3:dc");
  p.a.group().merge_staged_commit(r);
  EXPECT_EQ(p.a.group().members().size(), 3u);
  EXPECT_TRUE(p.a.group().member(b_leaf).has_value());
}

// A device removed while its leaf was the rightmost one keeps a tree that no
// longer reaches its leaf: what it writes reads back, as an inactive group,
// also after a restart, and a join replaces it.
TEST(MlsFlows, RemovedDeviceReloadsItsGroupAsInactive) {
  Pair p;
  ASSERT_EQ(p.b.group().own_leaf(), 1u);
  Bytes commit = p.a.group().commit_remove(p.a.state->me(), {1});
  p.a.group().merge_pending_commit();
  persist(*p.a.state);
  deliver(p.b, commit);
  ASSERT_FALSE(p.b.group().is_active());
  const Bytes stored = p.b.group().serialize();
  Group back = Group::deserialize(stored);
  EXPECT_FALSE(back.is_active());
  EXPECT_EQ(back.serialize(), stored);

  const fs::path file = p.b.state->path;
  p.b.state.reset();
  Device b{open(file, "u2:db")};
  EXPECT_FALSE(b.group().is_active());
  auto [commit_b, info_b] = join_external(*b.state, kConv, export_group_info(*p.a.state, kConv));
  deliver(p.a, commit_b);
  EXPECT_TRUE(b.group().is_active());
  EXPECT_EQ(media_key(p.a), media_key(b));
}
