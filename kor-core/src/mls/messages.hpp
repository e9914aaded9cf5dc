// The wire structures of MLS and their encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/codec.hpp"
#include "mls/hpke.hpp"
#include "util/bytes.hpp"

namespace kor::mls {

// The only protocol version that the MlsMessage reader accepts, and the default for new
// structures.
constexpr std::uint16_t kVersion10 = 1;

// The numbers in this and the following enums go onto the wire as they are, so changing one breaks
// exchange with every other MLS implementation.
enum : std::uint16_t { kCredentialBasic = 1, kCredentialX509 = 2 };
// Unlike credential and proposal types, an extension type outside this list is still read, with
// its data kept as plain bytes.
enum : std::uint16_t {
  kExtApplicationId = 1,
  kExtRatchetTree = 2,
  kExtRequiredCapabilities = 3,
  kExtExternalPub = 4,
  kExtExternalSenders = 5
};
enum : std::uint16_t {
  kProposalAdd = 1,
  kProposalUpdate = 2,
  kProposalRemove = 3,
  kProposalPsk = 4,
  kProposalReinit = 5,
  kProposalExternalInit = 6,
  kProposalGroupContextExtensions = 7
};
enum : std::uint16_t {
  kWirePublic = 1,
  kWirePrivate = 2,
  kWireWelcome = 3,
  kWireGroupInfo = 4,
  kWireKeyPackage = 5
};
// Keep these values consecutive: the PrivateMessage reader checks them as a range from the first
// to the last.
enum : std::uint8_t { kContentApplication = 1, kContentProposal = 2, kContentCommit = 3 };
enum : std::uint8_t { kSenderMember = 1, kSenderExternal = 2, kSenderNewMemberProposal = 3, kSenderNewMemberCommit = 4 };
// Tells where a leaf came from, which decides both its source-dependent fields and whether its
// signature is tied to a place in a group.
enum : std::uint8_t { kSourceKeyPackage = 1, kSourceUpdate = 2, kSourceCommit = 3 };

// type says which of the two fields counts, but the comparison looks at both, so leave the unused
// one empty.
struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// The order of the names is also the order of the lists on the wire.
struct Capabilities {
  std::vector<std::uint16_t> versions, cipher_suites, extensions, proposals, credentials;
  bool operator==(const Capabilities&) const = default;
};

struct LeafNode {
  // Two separate keys: this one is for encrypting to the leaf, while signature_key checks the
  // leaf's own signature.
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  std::uint8_t source = kSourceKeyPackage;
  std::uint64_t not_before = 0, not_after = 0;  // key_package
  Bytes parent_hash;                            // commit
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;

  // The signed part; group id and leaf index count only for update and commit sources.
  Bytes tbs(const Bytes& group_id, std::uint32_t leaf_index) const;
  // Takes the same group id and leaf index that were given to sign; for a key package source their
  // values make no difference.
  bool verify(const Bytes& group_id, std::uint32_t leaf_index) const;
  void sign(const SecretBytes& priv, const Bytes& group_id, std::uint32_t leaf_index);
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

// Carries two signatures, the leaf's own and an outer one that also covers the signed leaf, so the
// leaf is signed first.
struct KeyPackage {
  std::uint16_t version = kVersion10;
  std::uint16_t cipher_suite = 1;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
  Bytes tbs() const;
};

struct PreSharedKeyId {
  // Type 1 uses psk_id; type 2 uses usage, group_id and epoch. The nonce belongs to both.
  std::uint8_t type = 1;  // 1 external, 2 resumption
  Bytes psk_id;
  std::uint8_t usage = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

// Holds the fields of every kind side by side, and type says which are written. The default type 0
// is no valid kind, so writing a Proposal whose type was never set throws.
struct Proposal {
  std::uint16_t type = 0;
  KeyPackage key_package;                   // add
  LeafNode leaf_node;                       // update
  std::uint32_t removed = 0;                // remove
  PreSharedKeyId psk;                       // psk
  Bytes group_id;                           // reinit
  std::uint16_t version = 0, cipher_suite = 0;  // reinit
  std::vector<Extension> extensions;        // reinit, group_context_extensions
  Bytes kem_output;                         // external_init
  bool operator==(const Proposal&) const = default;
};

// When is_ref is set only ref is written, otherwise only proposal; the other is ignored.
struct ProposalOrRef {
  bool is_ref = false;
  Proposal proposal;
  Bytes ref;
  bool operator==(const ProposalOrRef&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> secrets;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // An empty optional is a commit without a path, which the wire form marks explicitly.
  std::optional<UpdatePath> path;
};

struct Sender {
  std::uint8_t type = kSenderMember;
  // Sent for member and external senders only; for the others it reads back as 0.
  std::uint32_t index = 0;
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // Selects which one of the three bodies below is written; the other two are not sent.
  std::uint8_t content_type = kContentApplication;
  Bytes application_data;
  Proposal proposal;
  Commit commit;
};

// Cannot be written or read without the content type, which is kept in the FramedContent beside
// it. The one-argument encode and decode therefore don't fit this type.
struct AuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
};

struct PublicMessage {
  FramedContent content;
  AuthData auth;
  Bytes membership_tag;  // member senders only
};

// Group, epoch and content type are sent in the open next to the ciphertext, so they can be read
// before anything is decrypted.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  std::uint8_t content_type = kContentApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

struct GroupContext {
  std::uint16_t version = kVersion10;
  std::uint16_t cipher_suite = 1;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  // Gives the same bytes as the free encode template.
  Bytes encode() const;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  // The signed bytes, without the signature; fill in the confirmation tag and signer before
  // calling it.
  Bytes tbs() const;
};

struct EncryptedGroupSecrets {
  Bytes new_member;
  HpkeCiphertext encrypted_group_secrets;
};

struct Welcome {
  std::uint16_t cipher_suite = 1;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Absent and empty are different states, and the wire form keeps them apart.
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
};

// The outer envelope: it has a slot for every format, but only the one picked by wire_format is
// encoded or filled.
struct MlsMessage {
  std::uint16_t version = kVersion10;
  std::uint16_t wire_format = kWirePublic;
  PublicMessage public_message;
  PrivateMessage private_message;
  Welcome welcome;
  GroupInfo group_info;
  KeyPackage key_package;
};

// Encoders.
void write(Writer& w, const Credential& v);
void write(Writer& w, const Extension& v);
// Being an overload of its own, this pairs with a reader that also refuses repeated types, which
// the general list reader does not do.
void write(Writer& w, const std::vector<Extension>& v);
void write(Writer& w, const Capabilities& v);
void write(Writer& w, const LeafNode& v);
void write(Writer& w, const ParentNode& v);
void write(Writer& w, const KeyPackage& v);
void write(Writer& w, const PreSharedKeyId& v);
void write(Writer& w, const Proposal& v);  // with its type
void write_proposal_body(Writer& w, const Proposal& v);
void write(Writer& w, const ProposalOrRef& v);
void write(Writer& w, const HpkeCiphertext& v);
void write(Writer& w, const UpdatePath& v);
void write(Writer& w, const Commit& v);
void write(Writer& w, const Sender& v);
void write(Writer& w, const FramedContent& v);
// content_type must be the one from the content these bytes belong to, because it decides whether
// the confirmation tag is present.
void write(Writer& w, const AuthData& v, std::uint8_t content_type);
void write(Writer& w, const PublicMessage& v);
void write(Writer& w, const PrivateMessage& v);
void write(Writer& w, const GroupContext& v);
void write(Writer& w, const GroupInfo& v);
void write(Writer& w, const Welcome& v);
void write(Writer& w, const GroupSecrets& v);
void write(Writer& w, const MlsMessage& v);

// Decoders.
void read(Reader& r, Credential& v);
void read(Reader& r, Extension& v);
void read(Reader& r, std::vector<Extension>& v);
void read(Reader& r, Capabilities& v);
void read(Reader& r, LeafNode& v);
void read(Reader& r, ParentNode& v);
void read(Reader& r, KeyPackage& v);
void read(Reader& r, PreSharedKeyId& v);
void read(Reader& r, Proposal& v);
// For a body whose type is already known; the reader must stand just after the type.
void read_proposal_body(Reader& r, std::uint16_t type, Proposal& v);
void read(Reader& r, ProposalOrRef& v);
void read(Reader& r, HpkeCiphertext& v);
void read(Reader& r, UpdatePath& v);
void read(Reader& r, Commit& v);
void read(Reader& r, Sender& v);
void read(Reader& r, FramedContent& v);
void read(Reader& r, AuthData& v, std::uint8_t content_type);
void read(Reader& r, PublicMessage& v);
void read(Reader& r, PrivateMessage& v);
void read(Reader& r, GroupContext& v);
void read(Reader& r, GroupInfo& v);
void read(Reader& r, Welcome& v);
void read(Reader& r, GroupSecrets& v);
void read(Reader& r, MlsMessage& v);

// Works for any type that has a two-argument write; whatever that write throws for an invalid tag
// passes through.
template <class T>
Bytes encode(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// Decodes a whole buffer (trailing bytes are an error).
template <class T>
T decode(const Bytes& b) {
  Reader r(b);
  // A fresh value matters here: several readers fill only the fields their type tag selects, and
  // the rest then keep their defaults.
  T v;
  read(r, v);
  r.finish();
  return v;
}

}  // namespace kor::mls
