// The public MLS interoperability vectors for cipher suite 1, read in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mls/crypto.hpp"
#include "mls/framing.hpp"
#include "mls/hpke.hpp"
#include "mls/keyschedule.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree.hpp"
#include "mls/treemath.hpp"
#include "util/json.hpp"

using namespace kor;
using namespace kor::mls;
namespace tmath = kor::mls::tree_math;

namespace {

// The path starts from KOR_SOURCE_DIR, so the tests do not depend on the working directory. A
// missing file is recorded with the non-fatal ADD_FAILURE, because gtest's fatal macros need a
// function returning void, so the parse below still runs, on empty text.
json::Json load(const std::string& name) {
  auto path = std::filesystem::path(KOR_SOURCE_DIR) / "kor-core" / "tests" / "mls-vectors" / "vectors" / name;
  std::ifstream in(path);
  if (!in) ADD_FAILURE() << "missing test vectors: " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

Bytes hx(const json::Json& v) { return hex_decode(v.get<std::string>()); }
SecretBytes sx(const json::Json& v) {
  Bytes b = hx(v);
  return SecretBytes(b.begin(), b.end());
}
// Copies a secret back into ordinary Bytes so that EXPECT_EQ compares two values of the same type,
// the other side usually coming from hx().
Bytes plain(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// Expects the four fields at the top level of the vector. KeySchedule and TreeKem build their own
// contexts instead, because the first counts the epoch itself and the second takes the tree hash
// from a live tree.
GroupContext context_of(const json::Json& v) {
  GroupContext gc;
  gc.group_id = hx(v["group_id"]);
  gc.epoch = v["epoch"].get<std::uint64_t>();
  gc.tree_hash = hx(v["tree_hash"]);
  gc.confirmed_transcript_hash = hx(v["confirmed_transcript_hash"]);
  return gc;
}

}  // namespace

// The width and root are asserted first because the width bounds the loop and the indexing into
// the expected arrays. With 2 leaves the width is 3, the nodes are 0 to 2 and the root is 1.
TEST(MlsVectors, TreeMath) {
  for (const auto& v : load("tree-math.json")) {
    std::uint32_t n = v["n_leaves"];
    ASSERT_EQ(tmath::node_width(n), v["n_nodes"].get<std::uint32_t>());
    ASSERT_EQ(tmath::root(n), v["root"].get<std::uint32_t>());
    for (std::uint32_t x = 0; x < tmath::node_width(n); ++x) {
      auto expect = [&](const char* key, auto f) {
        const auto& e = v[key][x];
        // A null in the vector means that the relative does not exist, and the function must throw
        // instead of returning a number. With 2 leaves, left(0) throws because node 0 is a leaf
        // and parent(1) throws because node 1 is the root, while left(1) is 0.
        if (e.is_null()) {
          EXPECT_ANY_THROW(f()) << key << " " << x;
        } else {
          EXPECT_EQ(f(), e.get<std::uint32_t>()) << key << " " << x;
        }
      };
      expect("left", [&] { return tmath::left(x); });
      expect("right", [&] { return tmath::right(x); });
      expect("parent", [&] { return tmath::parent(x, n); });
      expect("sibling", [&] { return tmath::sibling(x, n); });
    }
  }
}

TEST(MlsVectors, CryptoBasics) {
  for (const auto& v : load("crypto-basics.json")) {
    const auto& r = v["ref_hash"];
    EXPECT_EQ(ref_hash(r["label"].get<std::string>(), hx(r["value"])), hx(r["out"]));
    const auto& e = v["expand_with_label"];
    EXPECT_EQ(plain(expand_with_label(sx(e["secret"]), e["label"].get<std::string>(), hx(e["context"]), e["length"])),
              hx(e["out"]));
    const auto& d = v["derive_secret"];
    EXPECT_EQ(plain(derive_secret(sx(d["secret"]), d["label"].get<std::string>())), hx(d["out"]));
    const auto& t = v["derive_tree_secret"];
    EXPECT_EQ(plain(derive_tree_secret(sx(t["secret"]), t["label"].get<std::string>(), t["generation"], t["length"])),
              hx(t["out"]));
    const auto& s = v["sign_with_label"];
    EXPECT_EQ(ed25519_public(sx(s["priv"])), hx(s["pub"]));
    EXPECT_TRUE(verify_with_label(hx(s["pub"]), s["label"].get<std::string>(), hx(s["content"]), hx(s["signature"])));
    // A signature made here is checked by verifying it, after the line above has shown that the
    // verifier accepts the vector's own signature.
    Bytes own = sign_with_label(sx(s["priv"]), s["label"].get<std::string>(), hx(s["content"]));
    EXPECT_TRUE(verify_with_label(hx(s["pub"]), s["label"].get<std::string>(), hx(s["content"]), own));
    // The label is part of what is signed, so the same key, content and signature must fail under
    // another label.
    EXPECT_FALSE(verify_with_label(hx(s["pub"]), "other", hx(s["content"]), own));
    const auto& c = v["encrypt_with_label"];
    HpkeCiphertext ct{hx(c["kem_output"]), hx(c["ciphertext"])};
    // Decryption is checked against the vector's fixed ciphertext, which pins the key derivation
    // and the label encoding to the standard.
    EXPECT_EQ(plain(decrypt_with_label(sx(c["priv"]), hx(c["pub"]), c["label"].get<std::string>(), hx(c["context"]), ct)),
              hx(c["plaintext"]));
    Bytes pt = hx(c["plaintext"]);
    // HPKE encryption uses a fresh ephemeral key, so its output differs on every run and cannot be
    // compared with the vector. It is decrypted again instead, by the function already checked
    // above.
    auto mine = encrypt_with_label(hx(c["pub"]), c["label"].get<std::string>(), hx(c["context"]), pt.data(), pt.size());
    EXPECT_EQ(plain(decrypt_with_label(sx(c["priv"]), hx(c["pub"]), c["label"].get<std::string>(), hx(c["context"]), mine)),
              pt);
  }
}

TEST(MlsVectors, Deserialization) {
  for (const auto& v : load("deserialization.json")) {
    Bytes header = hx(v["vlbytes_header"]);
    Reader r(header);
    EXPECT_EQ(r.varint(), v["length"].get<std::uint64_t>());
    // The input holds nothing but the length prefix, so an empty reader shows that varint() took
    // exactly the prefix's own bytes.
    EXPECT_TRUE(r.empty());
    Writer w;
    w.varint(v["length"].get<std::uint64_t>());
    EXPECT_EQ(w.bytes(), header);
  }
  // Non-minimal and reserved length prefixes are refused.
  for (const char* bad : {"4001", "80000001", "c000000000000001"}) {
    // The top two bits of the first byte select the size. "4001" is the two-byte form of 1 and
    // "80000001" the four-byte form of 1, though 1 fits in a single byte. "c0..." begins with the
    // bits 11, which are reserved.
    Bytes b = hex_decode(bad);
    Reader r(b);
    EXPECT_ANY_THROW(r.varint()) << bad;
  }
}

namespace {
// Decodes and encodes again, then compares bytes, so a field that is dropped, reordered or written
// in another form shows up without naming any field of T.
template <class T>
void round_trip(const json::Json& v, const char* key) {
  Bytes b = hx(v[key]);
  T value = decode<T>(b);
  EXPECT_EQ(encode(value), b) << key;
}
// The variant for structures that decode<T> cannot read alone. read_fn must consume the body from
// the reader and return its new encoding, and finish() is called only after that, when the whole
// body should have been read.
template <class F>
void round_trip_with(const json::Json& v, const char* key, F&& read_fn) {
  Bytes b = hx(v[key]);
  Reader r(b);
  Bytes again = read_fn(r);
  r.finish();
  EXPECT_EQ(again, b) << key;
}
}  // namespace

TEST(MlsVectors, MessagesRoundTrip) {
  for (const auto& v : load("messages.json")) {
    for (const char* k : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                          "public_message_proposal", "public_message_commit", "private_message"})
      round_trip<MlsMessage>(v, k);
    EXPECT_EQ(RatchetTree::decode(hx(v["ratchet_tree"])).encode(), hx(v["ratchet_tree"]));
    round_trip<GroupSecrets>(v, "group_secrets");
    round_trip<Commit>(v, "commit");
    // These vectors hold bare proposal bodies without the leading type, so the type has to come
    // from this table.
    const std::pair<const char*, std::uint16_t> proposals[] = {
        {"add_proposal", kProposalAdd},
        {"update_proposal", kProposalUpdate},
        {"remove_proposal", kProposalRemove},
        {"pre_shared_key_proposal", kProposalPsk},
        {"re_init_proposal", kProposalReinit},
        {"external_init_proposal", kProposalExternalInit},
        {"group_context_extensions_proposal", kProposalGroupContextExtensions}};
    for (const auto& [key, type] : proposals) {
      // The init-capture copies the type because C++17 does not let a lambda capture a structured
      // binding by its plain name.
      round_trip_with(v, key, [type = type](Reader& r) {
        Proposal p;
        read_proposal_body(r, type, p);
        Writer w;
        // The writer receives no type argument, so the proposal itself must carry the type after
        // read_proposal_body.
        write_proposal_body(w, p);
        return w.take();
      });
    }
  }
}

// The epochs of one vector form a chain: each step mixes the previous init secret with this
// epoch's commit and PSK secrets, so they must run in file order.
TEST(MlsVectors, KeySchedule) {
  for (const auto& v : load("key-schedule.json")) {
    SecretBytes init = sx(v["initial_init_secret"]);
    std::uint64_t epoch = 0;
    for (const auto& e : v["epochs"]) {
      GroupContext gc;
      gc.group_id = hx(v["group_id"]);
      // The epoch entries are numbered by position, starting from 0.
      gc.epoch = epoch++;
      gc.tree_hash = hx(e["tree_hash"]);
      gc.confirmed_transcript_hash = hx(e["confirmed_transcript_hash"]);
      // Fatal on a mismatch, because the context feeds the derivations below and a wrong one would
      // bury the cause under many failed secrets.
      ASSERT_EQ(gc.encode(), hx(e["group_context"]));
      auto s = key_schedule(init, sx(e["commit_secret"]), gc.encode(), sx(e["psk_secret"]));
      EXPECT_EQ(plain(s.joiner_secret), hx(e["joiner_secret"]));
      EXPECT_EQ(plain(s.welcome_secret), hx(e["welcome_secret"]));
      EXPECT_EQ(plain(s.init_secret), hx(e["init_secret"]));
      EXPECT_EQ(plain(s.sender_data_secret), hx(e["sender_data_secret"]));
      EXPECT_EQ(plain(s.encryption_secret), hx(e["encryption_secret"]));
      EXPECT_EQ(plain(s.exporter_secret), hx(e["exporter_secret"]));
      EXPECT_EQ(plain(s.epoch_authenticator), hx(e["epoch_authenticator"]));
      EXPECT_EQ(plain(s.external_secret), hx(e["external_secret"]));
      EXPECT_EQ(plain(s.confirmation_key), hx(e["confirmation_key"]));
      EXPECT_EQ(plain(s.membership_key), hx(e["membership_key"]));
      EXPECT_EQ(plain(s.resumption_psk), hx(e["resumption_psk"]));
      EXPECT_EQ(external_key_pair(s.external_secret).pub, hx(e["external_pub"]));
      const auto& x = e["exporter"];
      EXPECT_EQ(plain(mls_exporter(s.exporter_secret, x["label"].get<std::string>(), hx(x["context"]), x["length"])),
                hx(x["secret"]));
      // Carries the init secret into the next epoch. Without this, the first epoch would still
      // pass and the later ones would fail.
      init = s.init_secret;
    }
  }
}

TEST(MlsVectors, SecretTree) {
  for (const auto& v : load("secret-tree.json")) {
    const auto& sd = v["sender_data"];
    Bytes ct = hx(sd["ciphertext"]);
    // The sender data key and nonce are derived from a sample of the ciphertext, namely its first
    // kNh bytes. The min covers shorter input: with kNh at 32, a 20-byte ciphertext is used whole.
    Bytes sample(ct.begin(), ct.begin() + std::min<size_t>(ct.size(), kNh));
    EXPECT_EQ(plain(expand_with_label(sx(sd["sender_data_secret"]), "key", sample, kNk)), hx(sd["key"]));
    EXPECT_EQ(plain(expand_with_label(sx(sd["sender_data_secret"]), "nonce", sample, kNn)), hx(sd["nonce"]));
    std::uint32_t n = static_cast<std::uint32_t>(v["leaves"].size());
    SecretTree tree(sx(v["encryption_secret"]), n);
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        std::uint32_t gen = g["generation"];
        // The flag picks the ratchet, true for handshake and false for application keys. peek()
        // must leave the generation usable, since the second pass asks for the same application
        // keys again.
        auto hs = tree.peek(leaf, true, gen);
        auto app = tree.peek(leaf, false, gen);
        EXPECT_EQ(plain(hs.key), hx(g["handshake_key"]));
        EXPECT_EQ(plain(hs.nonce), hx(g["handshake_nonce"]));
        EXPECT_EQ(plain(app.key), hx(g["application_key"]));
        EXPECT_EQ(plain(app.nonce), hx(g["application_nonce"]));
      }
    }
    // The same keys again after other leaves were consumed (the tree is split as it is used).
    for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : v["leaves"][leaf]) {
        std::uint32_t gen = g["generation"];
        // Generations beyond the forward limit are covered by the first pass alone, which peeks
        // and does not consume.
        if (gen > SecretTree::kMaxForwardDistance) continue;
        auto app = tree.peek(leaf, false, gen);
        EXPECT_EQ(plain(app.key), hx(g["application_key"]));
        tree.consume(leaf, false, gen);
        EXPECT_ANY_THROW(tree.peek(leaf, false, gen));  // a used generation is gone
      }
    }
  }
}

TEST(MlsVectors, MessageProtection) {
  for (const auto& v : load("message-protection.json")) {
    GroupContext gc = context_of(v);
    Bytes ctx = gc.encode();
    Bytes sig_pub = hx(v["signature_pub"]);
    SecretBytes membership = sx(v["membership_key"]);
    SecretBytes sds = sx(v["sender_data_secret"]);
    // Checks both protections of a public message, the sender's signature and the membership tag,
    // which are each computed over the group context as well as the content. The content is
    // returned by value, so it outlives the decoded message.
    auto check_public = [&](const Bytes& b, std::uint8_t type) {
      auto m = decode<MlsMessage>(b);
      EXPECT_EQ(m.wire_format, kWirePublic);
      const auto& pm = m.public_message;
      EXPECT_EQ(pm.content.content_type, type);
      EXPECT_TRUE(verify_content(sig_pub, kWirePublic, pm.content, ctx, pm.auth.signature));
      EXPECT_EQ(membership_tag(membership, pm.content, pm.auth, ctx), pm.membership_tag);
      return pm.content;
    };
    auto check_private = [&](const Bytes& b, std::uint8_t type) {
      auto m = decode<MlsMessage>(b);
      EXPECT_EQ(m.wire_format, kWirePrivate);
      // Each message starts from an unused tree, because generations are used up. The checks
      // therefore do not depend on the order in which messages are opened.
      SecretTree tree(sx(v["encryption_secret"]), 2);
      auto d = decrypt_private(m.private_message, tree, sds);
      EXPECT_EQ(d.content.content_type, type);
      EXPECT_TRUE(verify_content(sig_pub, kWirePrivate, d.content, ctx, d.auth.signature));
      return d;
    };
    // Encrypts and decrypts with two separate trees grown from the same encryption secret, as a
    // sender and a receiver would hold them. Sharing one tree would let the sender's use of a
    // generation affect the receiver.
    auto own_private = [&](const FramedContent& content, const AuthData& auth) {
      SecretTree sender_tree(sx(v["encryption_secret"]), 2);
      auto pm = encrypt_private(content, auth, sender_tree, sds, 7);
      SecretTree tree(sx(v["encryption_secret"]), 2);
      auto d = decrypt_private(pm, tree, sds);
      EXPECT_EQ(encode(d.content), encode(content));
    };

    auto pc = check_private(hx(v["proposal_priv"]), kContentProposal);
    EXPECT_EQ(encode(pc.content.proposal), hx(v["proposal"]));
    // The content and its authentication data come from the message just opened, so this needs no
    // signing key.
    own_private(pc.content, pc.auth);
    EXPECT_EQ(encode(check_public(hx(v["proposal_pub"]), kContentProposal).proposal), hx(v["proposal"]));

    auto cc = check_private(hx(v["commit_priv"]), kContentCommit);
    EXPECT_EQ(encode(cc.content.commit), hx(v["commit"]));
    own_private(cc.content, cc.auth);
    EXPECT_EQ(encode(check_public(hx(v["commit_pub"]), kContentCommit).commit), hx(v["commit"]));

    // Application data has no public form to check, because MLS requires it to be encrypted. It is
    // a raw byte string, so it is compared directly and not through encode().
    auto ac = check_private(hx(v["application_priv"]), kContentApplication);
    EXPECT_EQ(ac.content.application_data, hx(v["application"]));
    own_private(ac.content, ac.auth);
  }
}

TEST(MlsVectors, TranscriptHashes) {
  for (const auto& v : load("transcript-hashes.json")) {
    Bytes ac = hx(v["authenticated_content"]);
    Reader r(ac);
    std::uint16_t wire = r.u16();
    FramedContent content;
    read(r, content);
    AuthData auth;
    // The content must be read first, because its type decides the layout here: a confirmation tag
    // is present only for commits.
    read(r, auth, content.content_type);
    r.finish();
    ASSERT_EQ(content.content_type, kContentCommit);
    // The confirmed hash covers the signature but not the confirmation tag, because the tag is a
    // MAC over this very hash. The interim hash below then takes in the tag and becomes the input
    // for the next commit.
    Bytes confirmed = confirmed_transcript_hash(hx(v["interim_transcript_hash_before"]), wire, content, auth.signature);
    EXPECT_EQ(confirmed, hx(v["confirmed_transcript_hash_after"]));
    EXPECT_EQ(mac(sx(v["confirmation_key"]), confirmed), auth.confirmation_tag);
    EXPECT_EQ(interim_transcript_hash(confirmed, auth.confirmation_tag), hx(v["interim_transcript_hash_after"]));
  }
}

TEST(MlsVectors, TreeValidation) {
  for (const auto& v : load("tree-validation.json")) {
    auto tree = RatchetTree::decode(hx(v["tree"]));
    auto hashes = tree.node_hashes();
    // Fatal, since the loop below indexes the vector's list by the computed size.
    ASSERT_EQ(hashes.size(), v["tree_hashes"].size());
    for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], hx(v["tree_hashes"][i])) << i;
    for (size_t i = 0; i < v["resolutions"].size(); ++i) {
      // A resolution is the smallest set of non-blank nodes covering a subtree, and a blank leaf
      // yields an empty one. The order is compared too, because path ciphertexts are matched to
      // these nodes by position.
      auto res = tree.resolution(static_cast<NodeIndex>(i));
      std::vector<NodeIndex> expect = v["resolutions"][i].get<std::vector<NodeIndex>>();
      EXPECT_EQ(res, expect) << i;
    }
    EXPECT_NO_THROW(tree.validate(hx(v["group_id"])));
    EXPECT_ANY_THROW(tree.validate(Bytes{1, 2, 3}));  // leaf signatures bind the group id
  }
}

TEST(MlsVectors, TreeOperations) {
  for (const auto& v : load("tree-operations.json")) {
    auto tree = RatchetTree::decode(hx(v["tree_before"]));
    // Checking the hash before the change separates a decoding problem from one in the operation
    // itself.
    EXPECT_EQ(tree.tree_hash(), hx(v["tree_hash_before"]));
    auto p = decode<Proposal>(hx(v["proposal"]));
    // Only an update needs the sender, as it replaces the sender's own leaf. An add finds its own
    // place and a remove names its target.
    std::uint32_t sender = v["proposal_sender"];
    switch (p.type) {
      case kProposalAdd: tree.add_leaf(p.key_package.leaf_node); break;
      case kProposalUpdate: tree.update_leaf(sender, p.leaf_node); break;
      case kProposalRemove: tree.remove_leaf(p.removed); break;
      default: FAIL() << "unexpected proposal";
    }
    // The encoding shows where a leaf was placed and whether the tree grew or shrank, and the hash
    // then covers the same result.
    EXPECT_EQ(tree.encode(), hx(v["tree_after"]));
    EXPECT_EQ(tree.tree_hash(), hx(v["tree_hash_after"]));
  }
}

TEST(MlsVectors, TreeKem) {
  for (const auto& v : load("treekem.json")) {
    Bytes group_id = hx(v["group_id"]);
    auto base = RatchetTree::decode(hx(v["ratchet_tree"]));
    ASSERT_NO_THROW(base.validate(group_id));
    // The private state of every member given.
    std::map<std::uint32_t, TreePrivate> privs;
    for (const auto& lp : v["leaves_private"]) {
      std::uint32_t idx = lp["index"];
      TreePrivate p;
      // Private keys are stored by node index, not leaf index. Leaves sit at even positions, so
      // leaf 3 is node 6.
      p.keys[tmath::leaf_node(idx)] = sx(lp["encryption_priv"]);
      for (const auto& ps : lp["path_secrets"]) {
        // A path secret yields the whole key pair of its node. The public half must match the
        // shared tree before the private half is kept.
        auto kp = node_key_pair(sx(ps["path_secret"]));
        NodeIndex node = ps["node"];
        EXPECT_EQ(kp.pub, base.node(node).encryption_key());
        p.keys[node] = kp.priv;
      }
      EXPECT_EQ(x25519_public(p.keys[tmath::leaf_node(idx)]), base.leaf(idx)->encryption_key);
      privs[idx] = p;
    }
    // Takes the tree as an argument because an update path changes the tree hash, so the context
    // cannot be fixed before the path is applied.
    auto context_for = [&](const RatchetTree& t) {
      GroupContext gc;
      gc.group_id = group_id;
      gc.epoch = v["epoch"];
      gc.tree_hash = t.tree_hash();
      gc.confirmed_transcript_hash = hx(v["confirmed_transcript_hash"]);
      return gc.encode();
    };
    for (const auto& up : v["update_paths"]) {
      std::uint32_t sender = up["sender"];
      auto path = decode<UpdatePath>(hx(up["update_path"]));
      for (const auto& [idx, p0] : privs) {
        // A path is encrypted for the other members, so the sender has nothing in it to decrypt.
        if (idx == sender) continue;
        // Applying a path changes the tree and the private keys. Fresh copies let every receiver
        // start from the same state.
        RatchetTree t = base;
        TreePrivate p = p0;
        SecretBytes commit = apply_update_path(t, p, sender, idx, path, group_id, {}, context_for);
        EXPECT_EQ(plain(commit), hx(up["commit_secret"])) << "leaf " << idx << " sender " << sender;
        EXPECT_EQ(t.tree_hash(), hx(up["tree_hash_after"]));
        EXPECT_TRUE(t.parent_hashes_valid());
      }
      // A path of our own from the same sender decrypts to the same commit secret everywhere.
      const auto& sp = v["leaves_private"];
      for (const auto& lp : sp) {
        // Finds the sender's signature key. If the sender's private state is not in the vector, no
        // path of our own is made for it.
        if (lp["index"].get<std::uint32_t>() != sender) continue;
        RatchetTree t = base;
        TreePrivate p = privs[sender];
        SecretBytes sig = sx(lp["signature_priv"]);
        auto res = create_update_path(t, p, sender, *t.leaf(sender), sig, group_id, {}, context_for);
        EXPECT_NO_THROW(t.validate(group_id));
        for (const auto& [idx, p0] : privs) {
          if (idx == sender) continue;
          RatchetTree t2 = base;
          TreePrivate q = p0;
          EXPECT_EQ(plain(apply_update_path(t2, q, sender, idx, res.path, group_id, {}, context_for)),
                    plain(res.commit_secret));
          // Sender and receiver reach the tree by different routes, so equal hashes show that they
          // agree on the public state as well as on the secret.
          EXPECT_EQ(t2.tree_hash(), t.tree_hash());
        }
      }
    }
  }
}

// This device never joins by Welcome, but the primitives that open one are
// the same: the HPKE layer, the labelled derivations and GroupInfo signatures.
TEST(MlsVectors, Welcome) {
  for (const auto& v : load("welcome.json")) {
    auto kp_msg = decode<MlsMessage>(hx(v["key_package"]));
    ASSERT_EQ(kp_msg.wire_format, kWireKeyPackage);
    const KeyPackage& kp = kp_msg.key_package;
    EXPECT_TRUE(verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", kp.tbs(), kp.signature));
    // A Welcome names its recipients by this hash of the encoded key package, which is how the
    // matching entry is found below.
    Bytes kp_ref = ref_hash("MLS 1.0 KeyPackage Reference", encode(kp));
    auto w_msg = decode<MlsMessage>(hx(v["welcome"]));
    ASSERT_EQ(w_msg.wire_format, kWireWelcome);
    const Welcome& w = w_msg.welcome;
    const EncryptedGroupSecrets* mine = nullptr;
    for (const auto& e : w.secrets)
      if (e.new_member == kp_ref) mine = &e;
    ASSERT_NE(mine, nullptr);
    // The encrypted GroupInfo serves as the HPKE context, so the group secrets open only together
    // with the GroupInfo they were sent with.
    SecretBytes gs_plain = decrypt_with_label(sx(v["init_priv"]), kp.init_key, "Welcome", w.encrypted_group_info,
                                              mine->encrypted_group_secrets);
    auto gs = decode<GroupSecrets>(plain(gs_plain));
    // Needed for the next derivation, where zero_secret() stands in for the PSK secret. That holds
    // only when no PSK is listed.
    ASSERT_TRUE(gs.psks.empty());
    SecretBytes joiner(gs.joiner_secret.begin(), gs.joiner_secret.end());
    // The joiner secret is the salt and the PSK secret the input key material, so the argument
    // order matters. The result is used twice, for the welcome secret here and for the epoch
    // secret below.
    SecretBytes member = hkdf_extract(joiner, zero_secret());
    SecretBytes welcome_secret = derive_secret(member, "welcome");
    SecretBytes key = expand_with_label(welcome_secret, "key", {}, kNk);
    SecretBytes nonce = expand_with_label(welcome_secret, "nonce", {}, kNn);
    auto gi = decode<GroupInfo>(plain(aead_open(key, nonce, {}, w.encrypted_group_info)));
    EXPECT_TRUE(verify_with_label(hx(v["signer_pub"]), "GroupInfoTBS", gi.tbs(), gi.signature));
    // The joiner's epoch secrets confirm the transcript.
    SecretBytes epoch = expand_with_label(member, "epoch", gi.group_context.encode(), kNh);
    EXPECT_EQ(mac(derive_secret(epoch, "confirm"), gi.group_context.confirmed_transcript_hash), gi.confirmation_tag);
  }
}
