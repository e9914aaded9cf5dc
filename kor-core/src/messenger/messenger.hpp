// The messaging state of the signed-in device: its MLS groups, the local
// message store, the position in the server's change feed and the notices
// for the event pump. Shared by reference counting between the event pump
// and the commands; it has no thread of its own.
//
// Lock order: sync_mu_, then mls_mu_, then store_mu_, then a notice list;
// backup_mu_ is taken alone.
// The MLS lock is held across the requests of group creation, removal
// commits and rejoining, never across a message fetch or post; the store
// lock is never held across a request.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "messenger/call_book.hpp"
#include "messenger/notices.hpp"
#include "messenger/store.hpp"
#include "mls/state.hpp"
#include "trust/trust.hpp"
#include "util/secret.hpp"

namespace kor::session {
class Connection;
}

namespace kor::messenger {

// One conversation as the conversation list shows it.
struct ConversationSummary {
  std::string id;
  std::string kind;
  std::string title;
  std::string topic;
  std::vector<Member> members;
  std::optional<ChatMessage> last_message;
  std::uint32_t unread = 0;
  bool ready = false;
  std::optional<CallInfo> call;
  bool key_change = false;
  // The user is no longer in it (see LocalConversation::not_a_member).
  bool not_a_member = false;
  // See LocalConversation::partner_unlisted.
  bool partner_unlisted = false;
  // A direct conversation with someone this user has a newer one with: when
  // it started (its first message), so the list tells the two apart.
  std::optional<std::int64_t> since;

  OJson to_json() const;
};

// A device of a conversation's group as its member list shows it.
struct MemberDevice {
  std::string user_id;
  std::string display_name;
  std::string device_id;
  std::string identity;     // "<user id>:<device id>"
  std::string fingerprint;  // trust::fingerprint of its identity and key
  // "this_device", "accepted", held: "new_device", "key_changed", or
  // "removed" by the user (in the group or not).
  std::string state;
  std::optional<std::int64_t> since;  // held: when it was first seen under this key; removed: when
  bool first_contact = false;  // accepted: taken on first sight, not checked since
  std::string name;            // the name its owner's other device gave it, if any

  OJson to_json() const;
};

struct SearchHit {
  std::string conversation;
  std::string conversation_title;
  std::string kind;
  ChatMessage message;

  OJson to_json() const;
};

// An MLS message ready for the server, with the epoch it was made in; or,
// with `waiting`, none yet because the conversation waits for the other
// person to join its group, or for the members to follow this device's.
struct Outgoing {
  Bytes wire;
  std::uint64_t epoch = 0;
  bool waiting = false;
  bool for_members = false;  // waiting: a member's device is to follow this device's join
};

// Where diagnostics of the messaging core go besides standard error.
using DiagnosticSink = std::function<void(const std::string& line)>;

class Messenger {
 public:
  // Opens the messenger of the connection's signed-in user: the local store
  // (see open_store_file for its faults), the account check, the MLS state,
  // and a first save; the first open pins the account in "device.json".
  // Errors: "not signed in", "account_mismatch" (the signed-in user is not
  // the one this device belongs to; nothing is deleted and the session is
  // dropped), the store's transient faults, the MLS state's errors, the
  // save's error.
  static std::shared_ptr<Messenger> open(std::shared_ptr<session::Connection> connection,
                                         const std::filesystem::path& profile_dir, DiagnosticSink diag = {});

  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  session::Connection& connection() const { return *connection_; }

  // Writes the whole store to "messages.secret"; nothing once closed.
  // Whoever changes the MLS state holds the MLS lock through this save and
  // then persists "mls.secret": a key consumed on disk never runs ahead of
  // the messages it opened, nor a sending generation ahead of its payload.
  // The kept records of posts settled before the write leave the MLS state
  // after it (see settle_sent).
  void save();
  // Waits for the sends and passes under way, folds the MLS journal into
  // "mls.secret", stops every later write of "messages.secret" and
  // "mls.secret" and gives the MLS state up, so that a messenger opened
  // next on the profile may hold it. (Until then, opening one fails.) A
  // send that comes while it waits encrypts nothing: what it carries is
  // saved as not sent, for the next messenger on the profile to send; one
  // that comes after fails with kMessengerClosed, nothing stored or posted.
  void close();

  // ---- sync (sync.cpp) ----
  // One pass over the change feed; true when anything changed.
  bool sync(bool wait);
  // Joins the conversation's group by external commit (3 attempts).
  void rejoin(const std::string& conversation);

  // ---- member devices (conversation_trust/member_keys.cpp) ----
  // Takes on one held device of the conversation's group (`device`: its
  // identity) under the key the group holds for it, only when `fingerprint`
  // is that key's (the one the user checked). The device is then accepted
  // in every conversation it is in: each shows the acceptance, and loses its
  // key_change mark when no other member is held. A new device of this
  // user is vouched for in each of those conversations, under `name` (what
  // the owner calls it; its device id when empty), so that the other
  // members take it on without checking it themselves. Errors: the group's
  // loading errors, "the fingerprint that was shown is missing", "nothing
  // to change" (no such held device, or this device's own name), "the
  // device is in the group under more than one key", "the device's key
  // changed since it was shown".
  void accept_key_change(const std::string& conversation, const std::string& device, const std::string& fingerprint,
                         const std::string& name = "");
  // Removes one held device of the conversation's group (`device`: its
  // identity) under the key of `fingerprint` by a commit of this device,
  // accepting nothing; shows the removal and clears the conversation's
  // key_change mark when no other member is held. Only a device that is not
  // accepted, and never this device's own name. Errors: "not a conversation
  // of this device", the group's loading errors, "nothing to change" (no such
  // held device), "the device's key changed since it was shown", "the
  // conversation keeps changing; removing later", the commit's errors.
  // The removal holds in every conversation whose group has the device
  // under that key, and for its every return, until take_back_device.
  void remove_held_device(const std::string& conversation, const std::string& device, const std::string& fingerprint);
  // Forgets the user's removal of `device` (an identity): back in a group,
  // it is held and shown as any new device. Errors: "nothing to change".
  void take_back_device(const std::string& device);
  // Every device of the conversation's group with its fingerprint and
  // whether it is accepted. Errors: the group's loading errors.
  std::vector<MemberDevice> member_devices(const std::string& conversation);

  // ---- intake (intake.cpp) ----
  // Fetches and handles every message after processed_seq; true on change.
  bool fetch_messages(const std::string& conversation);
  std::string member_name(const std::string& conversation, const std::string& user) const;

  // ---- sending (sending.cpp) ----
  // The local half of sending: encrypts the payload in the conversation's
  // group and writes what must be on disk before the post (with `unsent`,
  // the id of a stored Unsent entry: its digest and its record in the MLS
  // state, in the MLS state's one write). None while the group is not usable.
  std::optional<Outgoing> encrypt_for_post(const std::string& conversation, const std::string& payload,
                                           const std::string* unsent);
  // Settles the stored entry `id` as posted at `seq` in memory: its message
  // takes the seq, an operation is applied. Its record stays in the MLS
  // state until a save has put the settled message in "messages.secret", so
  // no write of "mls.secret" in between can lose it.
  void settle_sent(const std::string& conversation, const std::string& id, std::int64_t seq);
  // Encrypts and posts a payload as it is, with nothing stored; the seq.
  // Errors "the other person has not joined the conversation yet",
  // "not_a_member" (see LocalConversation::not_a_member), the held error
  // (see held_error).
  std::int64_t send_payload(const std::string& conversation, const std::string& payload,
                            std::optional<std::uint32_t> expires_in);
  ChatMessage send_message(const std::string& conversation, const std::string& text, std::optional<FileRef> file,
                           std::optional<std::uint32_t> expires_in);
  void send_operation(const std::string& conversation, json::Json payload);
  ChatMessage send_text(const std::string& conversation, const std::string& text,
                        std::optional<std::uint32_t> expires_in) {
    return send_message(conversation, text, std::nullopt, expires_in);
  }
  void edit_message(const std::string& conversation, const std::string& message, const std::string& body);
  void delete_message(const std::string& conversation, const std::string& message);
  void react(const std::string& conversation, const std::string& message, const std::string& emoji, bool on);
  // A direct conversation with someone this device knows one with is that
  // one (no request); the server may answer with the pair's existing one too.
  std::string create_conversation(const std::string& kind, const std::string& name, const std::string& topic,
                                  const std::vector<std::string>& members);
  // ---- conversations the user is no longer in (left.cpp) ----
  // Leaves the conversation at the server and forgets it here with its
  // group and messages; one the user is no longer in (not_a_member) is
  // only forgotten here, and so is a direct one whose other person the
  // server no longer lists (partner_unlisted), which no later listing
  // brings back.
  void leave_conversation(const std::string& conversation);
  bool mark_read(const std::string& conversation);
  void set_presence(const std::string& status);
  Presence presence() const;
  std::vector<DirectoryEntry> directory(const std::string& query) const;

  // ---- direct conversations of one pair (conversation_trust/direct_pairs.cpp) ----
  // The direct conversation with `other` that a new start opens: the one
  // that started last when there are several; none when there is none.
  std::optional<std::string> known_direct(const std::string& other) const;

  // ---- history key and backup (history_pass.cpp) ----
  // One pass: the server's history record, the history key (kept, created,
  // or unwrapped with this sign-in's security key), the wrap for that key,
  // then the backup restored when the server has a newer one and uploaded
  // when the store changed. Errors of requests, of the key file, of the
  // backup ("unknown history backup", "the history could not be decrypted",
  // "history backup: ...") end the pass; a wrap that does not open gives
  // the state "locked".
  history::HistoryStatus sync_history();
  // Merges a decrypted backup into the conversations the store knows; the
  // number of messages added or changed (the store is saved when above 0).
  std::size_t restore_backup(std::string_view text);
  // ---- calls (call_key.cpp) ----
  // The call media key of the conversation's group in its current epoch
  // (32 bytes), with that epoch. Errors: the group's loading errors, "no
  // group", "key_change_pending" while a member's changed key is not
  // accepted, "exporting: {}" once the device is no longer a member.
  std::pair<SecretBytes, std::uint64_t> call_key(const std::string& conversation);

  // ---- views (views.cpp) ----
  std::vector<ConversationSummary> conversations() const;
  std::vector<ChatMessage> messages(const std::string& conversation) const;
  // The newest of them, up to `limit`, in stored order.
  std::vector<ChatMessage> newest_messages(const std::string& conversation, std::size_t limit) const;
  std::vector<SearchHit> search(const std::string& query) const;

  // ---- attachments (files.cpp) ----
  // The file of the conversation's first message with that id, with its
  // key; none when the conversation, the message or its file is missing.
  std::optional<FileRef> file_of(const std::string& conversation, const std::string& message) const;
  // The same without the key.
  std::optional<FileRef> file_info(const std::string& conversation, const std::string& message) const;

  // ---- the event pump's side ----
  std::vector<NewMessageNotice> take_new_messages();
  std::vector<CallNotice> take_call_notices();
  // Called on the syncing thread as soon as a pass has read the change feed
  // and queued its call notices, before it goes on with the groups and the
  // messages: a ring is not kept waiting for the rest of the pass. The
  // notices stay queued for take_call_notices.
  void on_call_notices(std::function<void()> ready);
  // Drops messages whose expiry has come (expires_at <= now); the count.
  size_t drop_expired(std::int64_t now_ms);
  // Drops messages sent before `cutoff_ms`; the count.
  size_t drop_older_than(std::int64_t cutoff_ms);

  // Runs f on the store under its lock (for the views and the tests).
  template <class F>
  decltype(auto) with_store(F&& f) const {
    std::lock_guard lock(store_mu_);
    return std::forward<F>(f)(store_);
  }
  template <class F>
  decltype(auto) with_store_mut(F&& f) {
    std::lock_guard lock(store_mu_);
    return std::forward<F>(f)(store_);
  }
  template <class F>
  decltype(auto) with_mls(F&& f) {
    std::lock_guard lock(mls_mu_);
    return std::forward<F>(f)(*mls_);
  }

  // A diagnostic line: standard error and the sink.
  void diagnose(const std::string& line) const;

 private:
  Messenger() = default;

  // Keeps the signed-in user as this device's account, in "device.json"
  // (when there is one) and in the connection.
  void pin_account();

  // Makes sure this device is in the conversation's group; true when it
  // joined it by external commit.
  bool group_step(const ConversationInfo& info);
  // True when the device is in the group at an epoch below the server's.
  bool behind_server(const ConversationInfo& info);
  // True when the server went on without the change the conversation's
  // group rests on (see LocalConversation::left_behind; store lock taken).
  bool left_behind(const std::string& conversation) const;
  // The commit refused at the group's current epoch that holds it there.
  std::optional<mls::RefusedChange> refused_change(const std::string& conversation);
  // The conversations the answer does not list that wait for a commit to be
  // fetched again or to join their group again (locks taken).
  std::vector<ConversationInfo> waiting_conversations(const SyncAnswer& answer);
  // True when this device holds an active group of that id (MLS lock taken).
  bool held_active(const Bytes& group_id);
  // This device is out of the conversation's group, or waits for the group
  // a commit made: every pass tries to join, listed in the change feed or
  // not (MLS lock taken).
  bool waiting_to_join(const std::string& conversation);
  // True while a commit of the conversation whose copy did not verify waits
  // to be fetched again (MLS lock taken); with `before_rejoin`,
  // only while it has not been fetched often enough to join the server's
  // group instead.
  bool fetching_copy_again(const std::string& conversation, bool before_rejoin = false);
  // Notes that the copy at `seq` did not verify: how often it has been
  // fetched, to be fetched again on a later pass; 0 when the server never
  // went on with it (its epoch is still the group's) and it is passed over
  // (MLS lock held).
  int fetch_copy_again_later(const std::string& conversation, std::int64_t seq, std::uint64_t group_epoch);
  // Starts a message fetch of the conversation: a copy to be fetched again
  // is due now, or waits one more fetch out (MLS lock taken).
  void count_copy_fetch(const std::string& conversation);
  // After the group took a commit: the GroupInfo posted for joiners is
  // checked against the group, and when it is not of it (or not posted
  // yet) this device posts its own; a wrong one is noted, naming its
  // signer. True when a note was added.
  bool check_posted_group_info(const std::string& conversation);
  // The identity of the signer of a GroupInfo message; "" when unknown.
  static std::string posted_by(const Bytes& group_info_message);
  // True when the GroupInfo the server carries for the conversation is of
  // its group and signed by another device this one trusts, of a user
  // other than `cause`: a member it knew went on past the change that
  // holds this device (locks taken).
  bool posted_by_trusted_device(const std::string& conversation, const std::string& cause);
  // True when this device's next removal also sweeps what a member it came
  // back from left in the group (MLS lock taken).
  bool sweeping_after_way_back(const std::string& conversation);
  // Whether the conversation's group holds a leaf to remove (see
  // stray_leaves), judged only at an epoch the member list describes.
  bool has_stray_leaves(const ConversationInfo& info);
  // Commits the removal of these devices' leaves and of the stray leaves
  // (see stray_leaves), at the server's latest epoch.
  void remove_devices(const ConversationInfo& info, const std::vector<std::string>& devices);
  // Commits the removal of these leaves of the group and posts it, telling
  // the server the `removed` device ids, then publishes the new group
  // information (MLS lock held; persists the MLS state). False, with the
  // group as it was, when the server answers an epoch conflict.
  bool commit_removal(const ConversationInfo& info, mls::Group& group, const std::vector<std::uint32_t>& leaves,
                      const std::vector<std::string>& removed);
  // The leaves to remove besides those of `devices`: every leaf whose user
  // the conversation does not list (or whose identity does not split), and
  // any leaf under this device's own name but another key (MLS lock held).
  std::vector<mls::Member> stray_leaves(const mls::Group& group, const ConversationInfo& info,
                                        const std::vector<std::string>& devices) const;
  // Sends the call-log messages a pass found owing (after it released the sync lock).
  void send_call_logs(const std::vector<PendingCallLog>& pending);
  // Handles one message of a page with the MLS lock held, persisting nothing
  // (a commit that does not apply is refused and logged). False: a copy of
  // a commit that did not verify, left to be fetched again.
  bool handle_message(const std::string& conversation, const ServerMessage& m, bool& changed);
  // Handles a page, then writes the store and the MLS state, in that order.
  // While a commit's copy waits to be fetched again, the messages of its
  // epoch go on, and those of a later one are held back until it comes.
  void take_page(const std::string& conversation, const std::vector<ServerMessage>& page, bool& changed);
  // Where the next page starts: processed_seq, or the group's intake mark
  // when the MLS state on disk is behind the store, or just before a
  // commit whose copy is due to be fetched again.
  std::int64_t fetch_position(const std::string& conversation);
  // One encryption and post per attempt. With `unsent` (the id of an Unsent
  // entry) the entry, with the digest of each MLS message, is on disk before
  // the message is posted. `maybe_posted`
  // is set when a failure leaves open whether the server got the message.
  // The seq; none, with nothing encrypted or posted, while the conversation
  // waits for the other person to join its group.
  std::optional<std::int64_t> post_payload(const std::string& conversation, const std::string& payload,
                            std::optional<std::uint32_t> expires_in, const std::string* unsent,
                            bool* maybe_posted = nullptr);
  // Stores the payload as unsent (with its message when it has one), posts
  // it and settles it; the seq. A payload the server surely did not get is
  // dropped again with its message when sending fails. One that waits for
  // the other person to join stays unsent, saved, with seq 0: a later sync
  // pass sends it (see take_leftovers).
  std::int64_t send_stored(const std::string& conversation, Unsent unsent, std::optional<ChatMessage> message);
  // What send_stored does once close() has begun: the entry (and its
  // message) saved as unsent, encrypted by nobody, seq 0. kMessengerClosed,
  // nothing kept, once the messenger is closed, or for a conversation the
  // store does not hold or the user is no longer in.
  std::int64_t keep_for_next_messenger(const std::string& conversation, Unsent unsent,
                                       std::optional<ChatMessage> message);
  // Posts and settles an entry already stored (the caller marked it posting);
  // the seq, or none while it waits (the entry stays, no longer posting). A
  // `queued` entry (one a sync pass took up again) that fails stays too,
  // unless the server refused it.
  std::optional<std::int64_t> post_stored(const std::string& conversation, const Unsent& unsent, bool queued);
  // True when the conversation is direct and a person of it other than this
  // user has no device among the group's members, or when the group holds no
  // device of any other member the conversation lists (MLS lock held).
  bool awaits_other_person(const std::string& conversation, const mls::Group& group) const;
  // Posts the MLS message kept for an entry once more, the very bytes; the
  // seq. When the server refuses it, the seq of the first post if the server
  // holds it after all; nullopt when the group's epoch moved on and the
  // server does not hold it (the payload is then encrypted anew).
  std::optional<std::int64_t> post_again(const std::string& conversation, const Unsent& unsent, bool& maybe_posted);
  // The seq of this device's MLS message with this digest (lower-case hex
  // SHA-256) among the conversation's messages after `after`, if there.
  std::optional<std::int64_t> find_own_post(const std::string& conversation, std::int64_t after,
                                            const std::string& digest);
  // One page of the conversation's messages after `after` (none at the end).
  std::vector<ServerMessage> message_page(const std::string& conversation, std::int64_t after);
  // Unsent entries of earlier runs that this pass found not on the server,
  // and those waiting for the other person to join (every conversation but
  // those whose intake failed); marked posting.
  std::vector<std::pair<std::string, Unsent>> take_leftovers(const std::vector<std::string>& not_caught_up);
  void send_leftovers(const std::vector<std::pair<std::string, Unsent>>& leftovers);
  // A conversation the change feed lists as left: forgotten when the user
  // left it from this device, else kept as one the user is no longer in.
  // True when anything changed (sync lock held).
  bool take_left(const std::string& conversation);
  // Forgets the conversation's group and its stored messages.
  void forget_conversation(const std::string& conversation);
  // Takes the server's description of a conversation into the stored one,
  // keeping a direct conversation with its two people (see
  // LocalConversation::pair); the description the pass goes on with (store
  // lock held).
  ConversationInfo take_description(LocalConversation& stored, const ConversationInfo& info);
  // In a direct conversation, when `before` (the identities of the last
  // look; none: no look yet, nothing done) held no device of the other
  // person, each trusted device of that person among `members` takes the
  // place of its `joined` news: noted as the first contact, with its
  // fingerprint, when something waits to go to that person (MLS lock held,
  // store lock taken).
  void note_first_contact(const std::string& conversation, const std::vector<mls::Member>& members,
                          const std::set<std::string>* before, std::vector<trust::DeviceNews>& news);
  // Notes at `seq` the devices that the commit of `committer` (its author,
  // checked as the device that posted it) took out of the group (`before`:
  // its members before the commit), or that it took this device out; a
  // device its owner's accepted device took out is remembered as removed
  // by its owner (MLS lock held, store lock taken).
  void note_removals(const std::string& conversation, const mls::Group& group, const std::vector<mls::Member>& before,
                     const trust::SeenMember& committer, std::int64_t seq);
  // Notes once each person of a channel that the server's new description
  // `now` no longer lists, by the name the stored one gave (store lock held).
  static void note_leavers(LocalConversation& stored, const ConversationInfo& now);
  LocalConversation& entry(const std::string& conversation);  // store lock held
  static std::string name_in(const LocalConversation& c, const std::string& user);
  // The name a device goes by in a conversation: the one its server gives
  // for the device id, else the device id.
  static std::string enrolled_name(const LocalConversation& c, const std::string& identity);
  // Shows what a look at the group's members found as system messages at
  // `seq` and marks the conversation as held; `joined`: this device has just
  // joined the group, whose security changed when a key changed or its
  // members `contradicted` those remembered for it (store lock held).
  void show_device_news(LocalConversation& c, const std::vector<trust::DeviceNews>& news, std::int64_t seq,
                        bool joined, bool contradicted = false);
  // Looks at the group's members against the remembered devices (see
  // DeviceTrust::observe) and remembers them as its roster (MLS lock held;
  // the caller persists).
  std::vector<trust::DeviceNews> observe_group(const Bytes& group_id, const mls::Group& group, bool strict = false);
  // Notes after a late message that its sender has left the group.
  static void show_former_member(LocalConversation& c, const ChatMessage& late);
  // Notes once that the conversation is held by the change at `seq` that
  // this device refused (store lock held).
  static void show_refused_change(LocalConversation& c, std::int64_t seq, const std::string& cause);
  // The user on whose word the change refused at `seq` was made: its
  // committer, or for a join the maker of the group joined
  // (conversation_trust/hold_cause.cpp; requests made, no lock held). "" when the change is not found.
  std::string cause_of_refused_change(const std::string& conversation, std::int64_t seq);
  // Notes once per signer a GroupInfo this device did not take (`code`:
  // group_info_refused when it would not join it, group_info_replaced when
  // it posted the right one instead), naming the device that signed it
  // (store lock held).
  static void show_group_info_note(LocalConversation& c, const char* code, std::int64_t seq,
                                   const std::string& identity);
  // A member's application message, verified as the sender's own under
  // `key`, made at `epoch`: counts toward ending this device's join wait
  // (join_wait.hpp; MLS lock held; the caller persists).
  void take_follower(const mls::Group& group, const std::string& identity, const Bytes& key, std::uint64_t epoch,
                     const Bytes& plaintext);
  // After this device's own commit: a join wait ends when every other member
  // is a device it knew and trusted before it joined (MLS lock held; the
  // caller persists).
  void end_wait_by_own_knowledge(const mls::Group& group);
  // Once this device's own join waits no more (or never waited), it says so
  // with one "join_seen" message at the next answer_joins, in a group of
  // more than two devices (MLS lock held).
  void say_joined(const mls::Group& group);
  // True while nobody but the signer's user followed this device's join;
  // noted once per join (MLS lock held, store lock taken).
  bool waits_for_members(const std::string& conversation, const mls::Group& group);
  // Tells the devices that joined by external commit since the last pass
  // that this device took them in (a "join_seen" message); nothing when
  // none did (takes the MLS lock).
  void answer_joins(const std::string& conversation);
  // Throws "key_change_pending" while a member of the group is not under its
  // remembered key; members not seen before are remembered (MLS lock held).
  void refuse_unaccepted_keys(const mls::Group& group);
  // Commits the removal of every device in the group the user removed
  // before; false on an epoch conflict (MLS lock held).
  bool put_out_removed(const std::string& conversation, mls::Group& group);
  // The device ids the server is told of when `leaves` leave the group.
  std::vector<std::string> device_ids_leaving(const mls::Group& group, const std::vector<std::uint32_t>& leaves) const;
  // While the conversation shows a hold, looks at its group's members again
  // with the member list as it is now, shows what changed and clears the
  // mark when nobody is held (MLS lock taken).
  void look_again_at_holds(const std::string& conversation);
  // The conversation whose group this is (store lock taken).
  std::optional<std::string> conversation_of_group(const Bytes& group_id) const;
  // The users the conversation lists, and always this user (store lock taken).
  std::set<std::string> listed_users(const std::string& conversation) const;
  // The conversations other than `except` whose group holds the device
  // under `key`, each with whether a member of its group is still held
  // (MLS lock held).
  std::vector<std::pair<std::string, bool>> groups_holding(const std::string& identity, const Bytes& key,
                                                           const std::string& except);
  // Shows in a conversation that a device was accepted (`code`: key_accepted
  // or device_vouched, with the name a voucher gave) and sets its key_change
  // mark to `still_held` (store lock held).
  static void show_accepted(LocalConversation& c, const char* code, const std::string& identity,
                            const std::string& name, bool still_held);
  // A vouch of `voucher` (the trusted sender of an application message in
  // the conversation's group) for a new device of the same user under
  // exactly the key its leaf holds: the device's identity and the name
  // given when it was taken on (MLS lock held; the caller persists).
  std::optional<std::pair<std::string, std::string>> take_vouch(const std::string& conversation,
                                                                const trust::SeenMember& voucher,
                                                                const json::Json& payload);
  // Writes "history.secret" unless the messenger was closed ("signed out").
  void keep_key(const history::Stored& key);
  // Appends a post settled at `seq` (its record as kept before the
  // settling) to the store's journal (store lock held). False when it must
  // reach the disk by a save instead: closed, no store file written yet, or
  // the journal cannot be written.
  bool journal_settled(const std::string& conversation, const std::string& record, std::int64_t seq);

  mutable std::mutex sync_mu_;
  mutable std::mutex mls_mu_;
  std::unique_ptr<mls::MlsState> mls_;
  // A commit whose copy did not verify: fetched again on later passes, after
  // the first few each try waiting twice as many passes as the one before.
  // Fetched this often, a commit at the group's own epoch holds the group
  // (told, naming whose word it rests on) and any other no longer keeps the
  // device from joining the group the server carries now.
  static constexpr int kCopyTriesBeforeHold = 3;
  struct CopyAgain {
    std::int64_t seq = 0;
    std::uint64_t epoch = 0;  // the group's epoch it would move on from
    int tries = 0;
    int passes_to_skip = 0;
    bool due = true;  // fetched again by the fetch under way
    // Messages of a later epoch than the group's, which may rest on it:
    // taken once it is, or once the group has moved on without it.
    std::set<std::int64_t> held_back;
  };
  // Under the MLS lock: per conversation, the commit whose copy waits to be
  // fetched again; the conversations whose group took a commit since the
  // GroupInfo posted for joiners was checked.
  std::map<std::string, CopyAgain> copies_fetched_again_;
  // Under the MLS lock: per conversation, the position the next message
  // fetch starts from at the latest, to take the messages held back.
  std::map<std::string, std::int64_t> intake_rewinds_;
  // Under the MLS lock: the conversations this device came back into after
  // the one a held change rested on left: its next removal takes out, with
  // that member's devices, every device nobody here accepted.
  std::set<std::string> sweeps_after_way_back_;
  std::set<std::string> group_info_to_check_;
  // Under the MLS lock: per conversation, the identities of the devices
  // whose external join its group took since it last told them so.
  std::map<std::string, std::set<std::string>> joins_to_answer_;
  mutable std::mutex store_mu_;
  LocalStore store_;
  // Ids of the unsent entries that a thread of this process is posting
  // (under the store lock).
  std::set<std::string> posting_;
  // Conversations the user asked to leave from this device (under the store
  // lock): when the change feed lists them as left they go.
  std::set<std::string> leaving_;
  // Conversation and id of the entries settled in memory whose records are
  // still in the MLS state (under the store lock); the next save drops them.
  std::vector<std::pair<std::string, std::string>> settled_records_;
  // The tag of the store file last written (store_tag), which journal
  // entries name, and whether the journal may take entries after it (not
  // when an append failed and may have left a torn entry); under the store
  // lock.
  std::string store_tag_;
  bool journal_ok_ = false;
  // The sealer of the profile folder's files, made once (the MLS state's).
  std::shared_ptr<devicekey::Sealer> sealer_;
  std::mutex notices_mu_;
  std::vector<NewMessageNotice> new_messages_;
  std::mutex calls_mu_;
  std::vector<CallNotice> call_notices_;
  std::function<void()> call_notices_ready_;  // under calls_mu_
  std::shared_ptr<session::Connection> connection_;
  std::filesystem::path profile_dir_;
  std::string user_id_;
  std::string device_id_;
  std::atomic<bool> closed_{false};
  // A send under way, counted from before its entry is stored until it is
  // settled, so that close() waits for it: the MLS state it encrypted with
  // is then still open when it saves what it spent. None is taken once
  // close() has begun (admitted() is false).
  class SendUnderWay {
   public:
    explicit SendUnderWay(Messenger& m);
    ~SendUnderWay();
    SendUnderWay(const SendUnderWay&) = delete;
    SendUnderWay& operator=(const SendUnderWay&) = delete;
    bool admitted() const { return admitted_; }

   private:
    Messenger& m_;
    bool admitted_ = false;
  };
  std::mutex sends_mu_;
  std::condition_variable sends_done_;
  int sends_ = 0;       // under sends_mu_
  bool closing_ = false;  // under sends_mu_: close() has begun
  // What this messenger last restored (the server's backup stamp) and last
  // uploaded (the SHA-256 of the backup text); never written to disk.
  std::mutex backup_mu_;
  std::optional<std::int64_t> backup_seen_;
  std::optional<std::array<std::uint8_t, 32>> backup_digest_;
  DiagnosticSink diag_;
};

// What a send to a messenger that was closed fails with (a sign-out, or the
// start of another messenger on the profile, came first).
inline constexpr const char* kMessengerClosed = "not_signed_in";
// The payload id: 32 lower-case hexadecimal characters.
std::string new_message_id();
// A note of this device (kind "system") with the body `code`, about
// `subject` (a device identity, or another text that tells notes apart), at
// `seq`, in the name of `user`.
ChatMessage device_note(const char* code, std::int64_t seq, const std::string& subject, const std::string& user,
                        const std::string& name);
// What a send in a conversation held by a refused change fails with: the
// code "conversation_on_hold", U+001F, and which change was refused (the
// front end words the code: held, and why).
Error held_error(const mls::RefusedChange& refused);
// Notes this device adds itself (kind "system") have ids of their own, and
// undecryptable entries theirs ("seq-" and the seq): true for an id of
// those forms, which no member's message may take.
bool reserved_message_id(std::string_view id);
// True for a note this device added (kind "system").
inline bool is_note(const ChatMessage& m) { return m.kind == "system"; }
// Settles the conversation's unsent entry whose MLS message has this digest
// (lower-case hex SHA-256) as posted at `seq`: its message takes the seq, an
// operation is applied for `user`. The settled id; none when no entry has
// the digest.
std::optional<std::string> settle_posted(LocalConversation& c, const std::string& digest, std::int64_t seq,
                                         const std::string& user);
// The record of an unsent entry kept in the MLS state (the entry and its
// message), and taking such a record back into the conversation at opening:
// nothing taken when its message was settled before the crash, or its id is
// among `settled` (settled from the journal): then the entry's id (its
// record may go).
std::string outgoing_record(const LocalConversation& c, const Unsent& u);
std::optional<std::string> take_outgoing_record(LocalConversation& c, const std::string& record,
                                                const std::set<std::string>& settled = {});
// Applies one entry of the store's journal at opening: the post's record is
// taken back (as take_outgoing_record) and settled at the entry's seq for
// `user`. The settled id; none when its conversation is not in the store or
// the record does not read.
std::optional<std::string> settle_journaled(LocalStore& s, const SettledPost& post, const std::string& user);
// Applies a reaction, edit or delete of `user`; true when anything changed.
bool operation_applies(std::vector<ChatMessage>& messages, const std::string& user, const json::Json& payload);
// Lower case (full mapping) with the accents of Latin letters removed.
std::string fold_text(std::string_view text);
ChatMessage message_for_ui(const ChatMessage& m);
std::vector<ChatMessage> readable_messages(const std::vector<ChatMessage>& messages);

// The other person of a direct conversation of exactly two people, one of
// them `own_user`; none for any other conversation.
std::optional<std::string> direct_partner(const ConversationInfo& info, const std::string& own_user);
// The people this user has more than one direct conversation with: each
// with the ids of those conversations, in increasing order.
std::map<std::string, std::vector<std::string>> shared_partners(const LocalStore& s, const std::string& own_user);
// Each of those conversations but the one that started last (one without
// messages counts as the newest): when it started, its first message's time.
std::map<std::string, std::int64_t> older_directs(const LocalStore& s, const std::string& own_user);

// An older version of this program sent the text and file messages of
// every direct conversation of a pair again, under their ids, in the pair's
// conversation with the lowest id. Each such message shows once: in the
// conversation with the highest id that holds it, where it was first written
// (its file belongs to that conversation); a copy that was read makes it read.
struct PairCopies {
  std::set<std::pair<std::string, std::string>> hidden;  // (conversation, message id) shown elsewhere
  std::set<std::pair<std::string, std::string>> read;    // (conversation, message id) read as a copy
  bool hides(const std::string& conversation, const ChatMessage& m) const {
    return !hidden.empty() && hidden.count({conversation, m.id}) > 0;
  }
  bool read_elsewhere(const std::string& conversation, const ChatMessage& m) const {
    return !read.empty() && read.count({conversation, m.id}) > 0;
  }
};
PairCopies pair_copies(const LocalStore& s, const std::string& own_user);
// Whether another direct conversation of the same pair holds this text or
// file message (the same id from the same sender).
bool copied_elsewhere(const LocalStore& s, const std::string& conversation, const ChatMessage& m,
                      const std::string& own_user);
// Once per store: what the older version left to go out again in another
// conversation never goes. A queued copy of a message that went out in its
// own conversation is dropped with its stored copy; an own message queued,
// not yet made into an MLS message, in the lowest-id conversation of a pair
// (where that version moved them, so where it was written is unknown) stays
// shown as not sent and is not sent. The (conversation, id) of dropped
// entries that had an MLS message made.
std::vector<std::pair<std::string, std::string>> keep_pairs_apart(LocalStore& s, const std::string& own_user);
// The payload of an own text or file message as it is sent.
std::string message_payload(const ChatMessage& own);

// The conversation's title: the other member of a "direct" conversation, else its name.
std::string conversation_title(const ConversationInfo& info, const std::string& own_user);
// With `copies`, a copy shown elsewhere is neither the last message nor
// unread, nor is a message whose copy was read.
std::optional<ConversationSummary> conversation_summary(const LocalConversation& c, const std::string& own_user,
                                                        const PairCopies* copies = nullptr);

}  // namespace kor::messenger
