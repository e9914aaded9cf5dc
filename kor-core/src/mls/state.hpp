// The device's whole MLS world: the key/value storage holding every group
// and the signer, the cache of loaded groups, the sealed "mls.secret" and
// its journal "mls.journal.secret".
//
// Callers hold the messenger's MLS lock for a whole operation and end every
// change with persist() (or, on the send path, persist_by_journal()).
// Typical uses:
//   receiving:  auto m = decode<MlsMessage>(bytes); protocol_info(m) gives the
//               epoch and content type (older-epoch commits are skipped);
//               Received r = load_group(s, id).process(m); a commit is then
//               applied with group.merge_staged_commit(r).
//   sending:    group.encrypt(s.me(), plaintext) -> MLSMessage bytes.
//   removing:   group.commit_remove(s.me(), leaves), then
//               merge_pending_commit() or clear_pending_commit().
//   call key:   group.export_secret(label, context, 32), group.epoch().
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "mls/records/device_record.hpp"
#include "mls/group.hpp"
#include "mls/records/join_wait.hpp"
#include "util/file_claim.hpp"

namespace kor::devicekey {
class Sealer;
class SecureEnclaveKey;
}

namespace kor::mls {

// Key bytes to value bytes, behind a reader/writer lock.
struct Storage {
  std::map<Bytes, SecretBytes> entries;
  // Keys set or erased since the last write other than by the groups and
  // device lists that every write stores anew (outgoing records, marks).
  std::set<Bytes> touched;
  mutable std::shared_mutex lock;
};

// What is known of the files on disk, for the writes that append to the
// journal rather than replace "mls.secret".
struct Written {
  Bytes file_tag;               // the tag of "mls.secret" as last written; empty: not known
  size_t journal_size = 0;      // bytes of journal entries that follow it
  bool journal_usable = false;  // false: the next write replaces the file
  // The files were written by another holder since this state's last write:
  // every later write fails rather than undo the other holder's changes.
  bool lost = false;
};

struct Signer {
  SecretBytes private_key;  // Ed25519, 32 bytes
  Bytes public_key;         // 32 bytes
  std::uint16_t scheme = kSignatureEd25519;
};

struct MlsState {
  Storage storage;
  std::map<Bytes, Group> groups;
  Signer signer;
  Credential credential;
  std::string identity;
  std::filesystem::path path;
  Written written;
  bool closed = false;
  // This state is the one holder of its file in the process until close()
  // or its destruction.
  fsx::FileClaim claim;
  // Made once by open() and kept for the life of the state: the sealer of
  // "mls.secret" (and of the files beside it) and the signer's key object.
  std::shared_ptr<devicekey::Sealer> sealer;
  std::shared_ptr<const Ed25519Signer> signing_key;
  // Kept in the storage beside the groups, so that a group and the keys
  // seen in it are written together.
  KnownDevices known;
  // What open() left out of "mls.secret" because it could not read it: one
  // line per entry (or per item of an entry), for the diagnostics.
  std::vector<std::string> skipped;

  // The signer and credential in the form the group operations take.
  Identity me() const;
};

// Storage keys of the signer entry, of a group's state, of the known
// devices and of the held devices with the group rosters.
Bytes signer_key(const Bytes& public_key, std::uint16_t scheme);
Bytes group_key(const Bytes& group_id);
Bytes known_devices_key();
Bytes held_devices_key();
Bytes device_origins_key();

// Opens "mls.secret" for `identity`, or starts a fresh state with a new
// signer when the file is missing or damaged (not a sealed file of this
// folder's key, or not an MLS state); a damaged file is first kept aside as
// "mls.secret.damaged-<time>". What one entry breaks is that entry alone: an
// element of "values" that is not a pair of base64 texts, a list of known
// or held devices that does not read, or one item of such a list, is left
// out and named in `skipped`; the signer and every other entry stay. The
// state is persisted at once (with the journal folded in). One state of a
// file is open at a time in a process: a second open() before close() or
// the first one's destruction fails ("the MLS state is already open in this
// program") and reads nothing. Errors: a
// fault that may pass ("reading <path>: ...", "decrypting <path>: ..." when
// "secrets.se" or its key is unusable, "reading <journal path>: ..."), which
// leaves the files alone; "the MLS state belongs to another identity" (file
// unchanged); the errors of keeping the file aside and of persist().
//
// The journal beside the file ("mls.journal.secret") holds the changes
// written since the file, one sealed entry each: the storage keys set or
// erased, and the tag of the "mls.secret" they follow. open() applies in
// order the entries that follow the file it read, up to the first one that
// is torn, does not open or does not read; entries of an earlier file are
// left out (the file already holds them). The full persist that ends
// open() folds them into the file and removes the journal, so a journal is
// left only by a run that stopped after sending; a version that does not
// read it finds the file alone.
std::unique_ptr<MlsState> open(std::filesystem::path path, const std::string& identity);
// Replaces "mls.secret" with the whole state (flushed, then the folder) and
// removes the journal, which the new file holds. Only the file this state
// last wrote is replaced: when another holder wrote it since, nothing is
// written, now or later ("the MLS state on disk was written by another
// holder"). A closed state writes nothing: kMlsStateClosed.
void persist(MlsState& state);
inline constexpr const char* kMlsStateClosed = "the MLS state is closed";
// Writes what changed since the last write as one journal entry, flushed
// to disk before it returns: as durable as persist() at the cost of one
// append. Replaces the file with persist() instead when the journal would
// grow past kMaxMlsJournal, when the file it follows is not known, or when
// an earlier write failed (the storage may then hold what the disk does
// not). The entry goes only beside the very file this state last wrote and
// after the entries it wrote itself: when "mls.secret" or its journal were
// written by anything else since, nothing is written and the error is "the
// MLS state on disk was written by another holder" (this state's changes
// since its last write never reach the disk). Errors: those of persist(),
// kMlsStateClosed first.
void persist_by_journal(MlsState& state);
// Ends the state's writes: folds the journal into "mls.secret" (so that a
// version that does not read the journal finds every change in the file),
// then makes every later write fail (kMlsStateClosed) and gives the file
// up to the next open().
// A failed fold leaves the journal for the next open(), which applies it;
// gives its error text, empty when the fold worked or nothing was left to
// write.
std::string close(MlsState& state);
constexpr size_t kMaxMlsJournal = 256 * 1024;
// The journal file of the state file `path` ("mls.secret" -> "mls.journal.secret").
std::filesystem::path journal_path(const std::filesystem::path& path);
// Applies to `state.storage` the journal entries in `data` that follow the
// file of tag `file_tag`, opened with `key`, in order and each whole, up to
// the first that is torn, does not open or does not read. Gives how many
// were applied. Never throws for what the bytes hold.
size_t apply_journal(MlsState& state, const Bytes& file_tag, const devicekey::SecureEnclaveKey& key,
                     const std::uint8_t* data, size_t size);
// The server sequence number up to which message intake has run the
// group's messages through the state as it was last persisted; none for a
// group that intake has not met since it was created, joined or forgotten.
// Intake takes the messages after it again when the message store got ahead
// of "mls.secret" (a crash between the two writes).
std::optional<std::int64_t> intake_mark(const MlsState& state, const Bytes& group_id);
// Raises the mark of a stored group to `seq` (never lowers it; the caller
// persists); nothing for a group the state does not hold.
void set_intake_mark(MlsState& state, const Bytes& group_id, std::int64_t seq);
Group& load_group(MlsState& state, const Bytes& group_id);
// The group's GroupInfo, signed by this device; while its own join waits,
// with the provenance extension naming the users its membership rests on.
Bytes export_group_info(const MlsState& state, const Bytes& group_id);
// Joins the group of a GroupInfo message by external commit: the commit and
// the new GroupInfo. Everything is checked before the group held so far is
// replaced: a message that is not a GroupInfo of this very group, or one
// the join refuses, leaves the state as it was ("not a GroupInfo",
// "external join: ...").
// A group that waits for the outcome of a commit (note_awaited_group) takes
// at the commit's epoch only a GroupInfo of that outcome (any other is
// refused with "external join: " + kNotTheAwaitedGroup), and any GroupInfo
// of a later epoch: the members went on, whoever joined meanwhile, before
// this device came back, and the join waits for their word like any other. A GroupInfo of an epoch before the awaited one is
// no claim to be that group, only an older one still posted (the members'
// new one is not there yet): "external join: " + kAwaitedGroupNotPostedYet.
// With `wait`, the join waits for the members: the record is kept in the
// same change as the group, so the GroupInfo exported right after the join
// already says that this device's membership rests on the provenance.
std::pair<Bytes, Bytes> join_external(MlsState& state, const Bytes& group_id, const Bytes& group_info_message,
                                      const std::optional<JoinWait>& wait = std::nullopt);
inline constexpr const char* kNotTheAwaitedGroup = "the GroupInfo is not of the group the members went on in";
inline constexpr const char* kAwaitedGroupNotPostedYet = "the group the members went on in is not posted yet";
void forget_group(MlsState& state, const Bytes& group_id);
// Creates this device's one-member group and caches it (the caller persists).
// A group id must be a usable one (valid_group_id), else "a group without an id".
Group& create_group(MlsState& state, const Bytes& group_id);
// True for an id a group can be stored under: not empty, at most 255 bytes.
bool valid_group_id(const Bytes& group_id);

// A group's stored entries as they stood before a change that the server
// may still refuse (an external join): restore_group puts them back, or
// forgets the group when there was none, and persists.
struct KeptGroup {
  Bytes group_id;
  std::map<Bytes, std::optional<SecretBytes>> entries;  // storage key -> value, none when absent
};
KeptGroup keep_group(MlsState& state, const Bytes& group_id);
void restore_group(MlsState& state, const KeptGroup& kept);

// A commit made at the group's own epoch that this device could not apply:
// the group stays where it is and the conversation waits, rather than follow
// the server into a group of the committer's making. Kept in the state until
// the group's epoch moves on (the mark then no longer applies), the group is
// joined again or forgotten. The caller persists.
struct RefusedChange {
  std::uint64_t epoch = 0;  // the group's epoch when the commit was refused
  std::int64_t seq = 0;     // the commit's server sequence number
};
void note_refused_change(MlsState& state, const Bytes& group_id, RefusedChange change);
// The refused change that holds the group at its current epoch, if any.
std::optional<RefusedChange> refused_change(MlsState& state, const Bytes& group_id);
// The members whose identity names one of the device ids.
std::vector<Member> members_of_devices(const Group& group, const std::vector<std::string>& device_ids);
std::optional<std::string> credential_identity(const Credential& credential);

// The group a device waits to join again: after a commit of the group's
// epoch that others followed and this device could not apply (or that
// removed it), the outcome of that commit is kept beside the group, and
// join_external takes only a GroupInfo of that outcome. Kept until the
// group is joined again, forgotten, or moves on by a commit it applies.
Bytes awaited_group_key(const Bytes& group_id);
// Keeps the outcome for the group (the caller persists).
void note_awaited_group(MlsState& state, const Bytes& group_id, const CommitOutcome& outcome);
// The outcome the group waits for: the group stands at the epoch before it
// (or was left by the commit); nullopt otherwise.
std::optional<CommitOutcome> awaited_group(MlsState& state, const Bytes& group_id);

// A join by external commit that waits for the members (join_wait.hpp):
// kept beside the group until a witness ends it (note_join_followed), the
// group is joined again or forgotten. The record goes under its own key
// ("join-wait:"), and, for the versions before it, in their form under
// "unfollowed:" when the signer's user id fits that form. The caller
// persists.
void note_unfollowed_join(MlsState& state, const Bytes& group_id, const JoinWait& join);
// The wait of a group still held at or past the join's epoch: the full
// record, else one an earlier version left.
std::optional<JoinWait> unfollowed_join(MlsState& state, const Bytes& group_id);
void note_join_followed(MlsState& state, const Bytes& group_id);

// The identity of the member that signed a GroupInfo, as its tree names
// it; nullopt when the tree does not read or names no such member.
std::optional<std::string> group_info_signer(const GroupInfo& info);

// Own payloads waiting for the server's answer, kept in the state so that
// a payload reaches the disk in the very write that spends its sending
// generation: one text record per payload (the messenger's form), keyed by
// conversation and payload id. The caller persists.
void keep_outgoing(MlsState& state, const std::string& conversation, const std::string& id, const std::string& record);
void drop_outgoing(MlsState& state, const std::string& conversation, const std::string& id);
// Every kept record as (conversation, record).
std::vector<std::pair<std::string, std::string>> outgoing(const MlsState& state);

inline Bytes group_id_of(const std::string& conversation_id) {
  return Bytes(conversation_id.begin(), conversation_id.end());
}

}  // namespace kor::mls
