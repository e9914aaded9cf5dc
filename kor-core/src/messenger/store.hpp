// The local message store: the records kept in "messages.secret" and their
// one JSON form, used in the file, in the history backup and in every answer
// that carries messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "messenger/records.hpp"

namespace kor::messenger {

struct FileRef {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  std::string key;  // standard base64 of the file key; empty in copies for the front end
  std::string sha256;

  static FileRef from_json(const json::Json& v);
  FileRef without_key() const;
};

struct Reaction {
  std::string emoji;
  std::vector<std::string> users;

  static Reaction from_json(const json::Json& v);
};

struct CallLog {
  std::string call_id;
  bool answered = false;
  bool declined = false;
  std::uint64_t duration = 0;

  static CallLog from_json(const json::Json& v);
};

struct ChatMessage {
  std::string id;
  std::int64_t seq = 0;
  std::string sender_user;
  std::string sender_name;
  std::string body;
  std::int64_t sent_at = 0;
  bool mine = false;
  std::string kind = "text";
  bool verified = false;
  std::optional<FileRef> file;
  std::vector<Reaction> reactions;
  bool edited = false;
  bool deleted = false;
  std::optional<std::int64_t> expires_at;
  std::optional<CallLog> call;
  // A note about one device: the device it names (left out when empty).
  std::string device_name;
  // A note about another person's device: that person's name; and a note
  // announcing a device: its fingerprint. Each left out when empty.
  std::string subject_name;
  std::string fingerprint;

  static ChatMessage from_json(const json::Json& v);
  OJson to_json() const;
  // Appends the compact JSON form to `out`.
  void write(std::string& out) const;
};

// A payload of this device kept before it is posted, so that a crash
// between the post and the answer loses nothing: in the MLS state's write
// that spends its generation (see Messenger::encrypt_for_post), and in the
// store from its next save. Its message (a text, file or call log) is
// already among the messages, with seq 0; an operation is applied once it
// is settled. Settled by the server's answer, by intake
// meeting the posted MLS message (the same SHA-256), or, when the server never
// got it, by sending it again after the next start's sync pass.
//
// Once made, the MLS message itself is kept too: a payload whose post had
// no answer goes out again as those very bytes, never encrypted anew, so a
// copy the server stored late is an exact repeat that every reader drops.
// Written only when there.
struct Unsent {
  std::string id;       // the payload id
  std::string payload;  // the payload JSON
  std::uint32_t expires_in = 0;
  std::string digest;   // lower-case hex SHA-256 of the MLS message last made for it; empty before
  std::string wire;     // that MLS message, standard base64
  std::int64_t epoch = 0;  // the group's epoch it was made in
  std::int64_t after = 0;  // the conversation's intake position when it was first made

  // A payload not made into an MLS message yet.
  static Unsent of(std::string id, std::string payload, std::uint32_t expires_in) {
    Unsent u;
    u.id = std::move(id);
    u.payload = std::move(payload);
    u.expires_in = expires_in;
    return u;
  }
  static Unsent from_json(const json::Json& v);
  // Appends the compact JSON form to `out`.
  void write(std::string& out) const;
};

struct LocalConversation {
  std::optional<ConversationInfo> info;
  std::int64_t processed_seq = 0;
  std::int64_t joined_seq = 0;
  std::vector<ChatMessage> messages;
  std::vector<std::string> logged_calls;
  std::vector<Unsent> unsent;  // written as "unsent" only when not empty
  // A member device of the group changed its key and the user has not
  // accepted it yet (what the conversation shows; sending checks the group
  // itself). Written only when set.
  bool key_change = false;
  // The first 16 bytes of the SHA-256 of every MLS message of others that
  // intake took, newest last, at most kMaxTaken of them: a copy of one of
  // them at a later position (a post the server stored twice, a replay)
  // is dropped without a word. Written as "taken" (base64) when not empty.
  std::string taken;
  // A direct conversation: its two people (user ids, in increasing order),
  // fixed when this device first saw it; no later member list changes them.
  // Written as "pair" only when set.
  std::vector<std::string> pair;
  // The server listed the conversation as left while nobody left it from
  // this device: its group and messages stay, nothing is sent in it, and it
  // goes only when the user removes it. Written only when set.
  bool not_a_member = false;
  // A direct conversation whose last description from the server left out
  // the other of the pair (whose account went): it can be removed from this
  // device alone. Written only when set.
  bool partner_unlisted = false;
  // The highest epoch of a commit the server listed in the conversation,
  // this device's own included, as intake read it. Written as
  // "newest_commit_epoch" only when set.
  std::optional<std::uint64_t> newest_commit_epoch;
  // The server listed a commit at an epoch it had listed one at before,
  // after this device's group had passed that epoch: it went on without the
  // change the group held here rests on, and this device joins the group
  // the server carries now. Written as "left_behind" only when set.
  bool left_behind = false;
  static constexpr size_t kTakenDigestBytes = 16;
  static constexpr size_t kMaxTaken = 65536;

  // Whether the MLS message with this SHA-256 was taken before.
  bool took(const Bytes& digest) const;
  // Notes the MLS message with this SHA-256 as taken.
  void note_taken(const Bytes& digest);

  static LocalConversation from_json(const json::Json& v);
};

struct LocalStore {
  std::string owner;
  std::int64_t version = 0;
  std::unordered_map<std::string, LocalConversation> conversations;
  // What an older version queued to go out in another direct conversation of
  // the same pair has been sorted out (see keep_pairs_apart). Written as
  // "pairs_apart" only when set.
  bool pairs_apart = false;
  // Conversations the user removed from this device alone while the server
  // still has them: a later listing of one of them is not taken. Written as
  // "removed_here" only when not empty.
  std::set<std::string> removed_here;

  // Refuses anything that is not a store (text after the object included).
  static LocalStore parse(std::string_view text);
  // The compact JSON text of the file.
  std::string serialize() const;
};

// Appends `s` as a JSON string literal (quotation mark, backslash and
// control characters escaped; everything else as it is).
void write_json_string(std::string& out, std::string_view s);

// The store's journal, "messages.journal.secret" beside it: own posts
// settled since the store file was last written, one sealed entry each (see
// tpm/sealed_journal.hpp), so that settling a post does not rewrite the
// whole store. The next save folds them in and removes the file. An entry
// names the store file it follows by that file's tag, so opening applies
// only the entries of the file on disk: those of a write that a save folded
// in before a kill took the journal's removal, or that an older version of
// this program wrote over, are left out. A settled post's record stays in
// the MLS state until a save folds it in, so a journal cut short, or a
// program that does not know it, costs nothing but settling it again there.
inline constexpr const char* kJournalFile = "messages.journal.secret";

struct SettledPost {
  std::string follows;       // the tag of the store file (store_tag)
  std::string conversation;
  std::string record;        // the post's record as the MLS state keeps it (outgoing_record)
  std::int64_t seq = 0;      // the server's

  // Refuses anything that is not an entry.
  static SettledPost parse(std::string_view text);
  std::string serialize() const;
};

// The tag of a sealed store file's bytes, lower-case hex; empty when too short.
std::string store_tag(const std::uint8_t* sealed, size_t size);

// Opening "messages.secret".
//  - missing file: an empty store;
//  - a fault that may pass (the file or the secrets key cannot be read, the
//    key cannot be used): kor::Error, and the file is left alone;
//  - a file that can never be read (not a sealed file, failed
//    authentication, not a store): the file is moved aside to
//    "messages.secret.unreadable-<ms>" and an empty store is returned.
// With the store come the entries of its journal that follow that very
// file, up to the first that is torn or does not read (none for a missing
// or unreadable store; a journal that cannot be read at all counts as
// empty). The caller applies them (settle_journaled).
struct OpenedStore {
  LocalStore store;
  std::optional<std::filesystem::path> kept_aside;
  std::vector<SettledPost> journal;
};
OpenedStore open_store_file(const std::filesystem::path& path);

}  // namespace kor::messenger
