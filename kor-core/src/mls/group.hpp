// One MLS group as this device sees it: creation, external joins, GroupInfo,
// application messages, proposals and commits of others, removal commits of
// our own, and the exporter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mls/commit_outcome.hpp"
#include "mls/keyschedule.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"
#include "mls/tree.hpp"

namespace kor::mls {

// Settings of every group of this device.
struct GroupConfig {
  static constexpr size_t kPadding = 0;
  static constexpr size_t kPastEpochs = 5;
};

struct Member {
  std::uint32_t index = 0;
  Credential credential;
  Bytes signature_key;
};

// The device's signature key pair and basic credential.
struct Identity {
  SecretBytes signature_priv;
  Bytes signature_pub;
  Credential credential;
  // The key object of signature_priv, when its holder keeps one for the
  // life of its state; messages are then signed without rebuilding it.
  std::shared_ptr<const Ed25519Signer> signer;
};

namespace detail {
struct GroupState;
}

// The result of processing a message of another member.
struct Received {
  enum class Kind { application, proposal, commit };
  Kind kind = Kind::application;
  std::uint64_t epoch = 0;
  Sender sender;
  // The sending member's leaf; for an external commit, the joiner's.
  std::optional<Credential> sender_credential;
  Bytes sender_signature_key;  // with sender_credential
  Bytes application_data;
  // For a commit: the members it removes, as they were before it.
  std::vector<Member> removed;
  // For a commit: the group as it will be once merged (merge_staged_commit).
  std::shared_ptr<const detail::GroupState> staged;
};

class Group {
 public:
  Group();
  ~Group();
  Group(const Group&);
  Group& operator=(const Group&);
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;

  // A new one-member group at epoch 0.
  static Group create(const Bytes& group_id, const Identity& me);
  // Joins through an external commit built from a GroupInfo (which must
  // carry the ratchet tree and the external public key); the returned group
  // is already at the new epoch; an earlier leaf with this device's
  // credential is removed by the same commit. A group in which two leaves
  // would share a credential is refused. Second: the commit as an
  // MLSMessage.
  static std::pair<Group, Bytes> join_external(const GroupInfo& info, const Identity& me);

  const Bytes& group_id() const;
  std::uint64_t epoch() const;
  bool is_active() const;
  std::uint32_t own_leaf() const;
  std::vector<Member> members() const;
  std::optional<Member> member(std::uint32_t leaf) const;
  const GroupContext& context() const;
  Bytes tree_hash() const;
  size_t pending_proposals() const;

  // A signed GroupInfo with the ratchet tree and external_pub extensions, as an MLSMessage.
  // `extra`: further extensions to carry (and sign) besides those two.
  Bytes group_info(const Identity& me, const std::vector<Extension>& extra = {}) const;

  // An application message (PrivateMessage) as an MLSMessage. Refused while
  // the device is no longer a member or proposals are pending.
  Bytes encrypt(const Identity& me, const Bytes& plaintext);

  // Authenticates, decrypts and checks a message of another member. An
  // application message or a proposal is accepted at once (a member's
  // proposal goes to the proposal store, a joiner's request to be added is
  // checked and dropped); a commit is only staged. Members join by external
  // commit only: an add proposed or committed by a member is refused, as is
  // a commit that leaves two leaves with one credential identity. Throws,
  // leaving the group unchanged, on any failure.
  Received process(const MlsMessage& msg);
  void merge_staged_commit(const Received& r);

  // The group that a commit of another member (or of a joiner), made at
  // this epoch, makes: checked and authenticated as process() does, but
  // without opening its path, so that it is known also to a device the
  // commit removes or whose path secret does not open. Throws on a copy
  // that does not decode, open or verify. Changes nothing.
  CommitOutcome outcome_of(const MlsMessage& msg) const;
  // The same facts of the current epoch.
  CommitOutcome outcome() const;
  // For a commit made at this epoch whose copy decodes, opens and carries
  // its sender's valid signature (whether or not the group can take it):
  // the credential of its author; nullopt for any other copy. Changes
  // nothing.
  std::optional<Credential> sound_copy_author(const MlsMessage& msg) const;
  // True when the GroupInfo is one of this very group at its current epoch:
  // the same context, confirmation tag, tree and external key, signed by a
  // member. What a member checks of the GroupInfo posted for joiners.
  bool is_own_group_info(const GroupInfo& info) const;

  // Commits the removal of these members with a path, as a PrivateMessage
  // MLSMessage. The commit stays pending until merged or cleared.
  // `garbled_leaf`, for tests that play a hostile member: the path secret
  // encrypted to that leaf is spoilt, so that it alone cannot apply the
  // commit.
  Bytes commit_remove(const Identity& me, const std::vector<std::uint32_t>& leaves,
                      std::optional<std::uint32_t> garbled_leaf = std::nullopt);
  bool has_pending_commit() const;
  void merge_pending_commit();
  void clear_pending_commit();

  // MLS-Exporter of the current epoch.
  SecretBytes export_secret(std::string_view label, const Bytes& context, size_t len) const;

  // The whole state of the group (without a pending commit).
  Bytes serialize() const;
  static Group deserialize(const std::uint8_t* data, size_t len);
  static Group deserialize(const Bytes& data) { return deserialize(data.data(), data.size()); }

 private:
  std::shared_ptr<detail::GroupState> s_;
  std::shared_ptr<detail::GroupState> pending_;
};

// Epoch and content type of a public or private protocol message; nullopt
// for other kinds of MLSMessage.
struct ProtocolInfo {
  std::uint64_t epoch = 0;
  std::uint8_t content_type = 0;
  Bytes group_id;
};
std::optional<ProtocolInfo> protocol_info(const MlsMessage& msg);

// The ratchet tree a GroupInfo carries, checked as a join checks it: it
// matches the group context's tree hash and is valid for the group, and the
// GroupInfo's signature verifies under its signer's leaf. Errors: "the
// GroupInfo carries no ratchet tree", "the ratchet tree does not match the
// group", "the GroupInfo signer is not a member", "invalid GroupInfo
// signature", and those of reading and validating the tree.
RatchetTree verified_group_info_tree(const GroupInfo& info);

}  // namespace kor::mls
