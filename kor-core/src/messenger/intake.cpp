// Message intake: paging through a conversation's messages, decrypting them
// in its group, and storing messages, reactions, edits and deletions.
#include <algorithm>
#include <limits>

#include "messenger/messenger.hpp"
#include "messenger/record_reader.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "session/connection.hpp"
#include "util/clean_text.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kor::messenger {

namespace {

constexpr std::int64_t kMaxExpirySecs = 2592000;  // 30 days
constexpr size_t kMaxEditBytes = 65536;
constexpr size_t kMaxEmojiChars = 8;
// A server that keeps listing messages cannot hold a sync pass for longer
// than this many pages; the rest waits for the next pass.
constexpr int kMaxPagesPerPass = 50;
// A sender's clock is believed from 2000-01-01 until a day ahead of ours;
// any other time shown would be a lie or beyond what a date can hold.
constexpr std::int64_t kEarliestSentAt = 946684800000;
constexpr std::int64_t kMaxClockAheadMs = 86400000;

// A payload integer as a signed 64-bit value, if it is one.
std::optional<std::int64_t> payload_i64(const json::Json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

const std::string* payload_str(const json::Json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text holds a character that is not white space.
bool has_visible(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2;
      cp = c & 0x1F;
    }
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white(cp)) return true;
    i += n;
  }
  return false;
}

// True when the message is of an epoch after the one the group is at.
bool beyond_group_epoch(mls::MlsState& state, const Bytes& group_id, const ServerMessage& m) {
  try {
    const auto info = mls::protocol_info(mls::decode<mls::MlsMessage>(m.payload));
    return info && info->epoch > mls::load_group(state, group_id).epoch();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string Messenger::member_name(const std::string& conversation, const std::string& user) const {
  std::lock_guard lock(store_mu_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end() || !it->second.info) return "?";
  for (const auto& m : it->second.info->members)
    if (m.user_id == user) return m.display_name;
  return "?";
}

std::vector<ServerMessage> Messenger::message_page(const std::string& conversation, std::int64_t after) {
  json::Json answer =
      connection_->get(conversation_path(conversation, "/messages?after=" + std::to_string(after) + "&limit=200"));
  if (!answer.is_object() || !answer.contains("messages")) throw Error("missing field `messages`");
  const json::Json& list = answer["messages"];
  if (!list.is_array()) invalid_type(list, "a sequence");
  std::vector<ServerMessage> page;
  page.reserve(list.size());
  for (const auto& item : list) page.push_back(ServerMessage::from_json(item));
  return page;
}

bool Messenger::fetch_messages(const std::string& conversation) {
  bool changed = false;
  count_copy_fetch(conversation);
  for (int pages = 0; pages < kMaxPagesPerPass; ++pages) {
    std::int64_t after = fetch_position(conversation);
    std::vector<ServerMessage> page = message_page(conversation, after);
    if (page.empty()) return changed;
    take_page(conversation, page, changed);
    // A page that does not move the position on would only come back again.
    if (fetch_position(conversation) <= after) return changed;
  }
  return changed;
}

std::optional<std::int64_t> Messenger::find_own_post(const std::string& conversation, std::int64_t after,
                                                     const std::string& digest) {
  if (digest.empty()) return std::nullopt;
  for (int pages = 0; pages < kMaxPagesPerPass; ++pages) {
    std::int64_t next = after;
    for (const auto& m : message_page(conversation, after)) {
      if (m.sender_device == device_id_ && hex_encode(mls::hash(m.payload)) == digest) return m.seq;
      next = std::max(next, m.seq);
    }
    if (next <= after) return std::nullopt;
    after = next;
  }
  return std::nullopt;
}

std::int64_t Messenger::fetch_position(const std::string& conversation) {
  std::int64_t after = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it == s.conversations.end() ? std::int64_t{0} : it->second.processed_seq;
  });
  // The store got ahead of "mls.secret" (a crash between their writes): the
  // messages in between run through the group again, for their keys and
  // commits; the store knows them already and drops them as duplicates.
  std::lock_guard lock(mls_mu_);
  auto mark = mls::intake_mark(*mls_, mls::group_id_of(conversation));
  if (mark && *mark < after) after = std::max<std::int64_t>(*mark, 0);
  // The messages after it that were taken run through again as duplicates.
  if (auto copy = copies_fetched_again_.find(conversation);
      copy != copies_fetched_again_.end() && copy->second.due && copy->second.seq <= after)
    after = copy->second.seq - 1;
  if (auto rewind = intake_rewinds_.find(conversation); rewind != intake_rewinds_.end())
    after = std::min(after, rewind->second);
  return after;
}

// The MLS lock is held for the whole page, so no other writer of "mls.secret"
// can put a key consumed here on disk before the message it opened: the page
// ends with the store's write, then the MLS state's.
void Messenger::take_page(const std::string& conversation, const std::vector<ServerMessage>& page, bool& changed) {
  const Bytes gid = mls::group_id_of(conversation);
  std::int64_t mark = 0;
  std::lock_guard mls_lock(mls_mu_);
  intake_rewinds_.erase(conversation);  // this page starts there
  // A group the server went on without takes nothing more: the sync pass
  // joins the group the server carries now.
  bool left = left_behind(conversation);
  for (const auto& m : page) {
    if (left) break;
    mark = std::max(mark, m.seq);
    auto copy = copies_fetched_again_.find(conversation);
    if (copy != copies_fetched_again_.end()) {
      if (m.seq == copy->second.seq && !copy->second.due) continue;  // backing off
      // A message of an epoch after the group's may rest on that commit:
      // it waits with it.
      if (m.seq != copy->second.seq && beyond_group_epoch(*mls_, gid, m)) {
        copy->second.held_back.insert(m.seq);
        continue;
      }
    }
    if (!handle_message(conversation, m, changed))
      if (auto again = copies_fetched_again_.find(conversation); again != copies_fetched_again_.end())
        again->second.due = false;  // fetched again on a later pass, not by this one
    if (m.kind == "commit") left = left_behind(conversation);
  }
  save();
  if (mark > 0) mls::set_intake_mark(*mls_, gid, mark);  // none when nothing was taken
  mls::persist(*mls_);
}

bool Messenger::handle_message(const std::string& conversation, const ServerMessage& m, bool& changed) {
  std::optional<Bytes> plaintext;
  std::optional<std::string> sender_identity;
  bool sender_trusted = false;
  bool sender_left = false;
  std::vector<trust::DeviceNews> news;
  std::optional<bool> held;  // after a commit: whether a member of the group waits for the user
  std::optional<Error> failure;
  std::optional<std::string> own_digest;
  std::optional<std::uint64_t> commit_at_own_epoch;  // a commit made at the group's epoch: that epoch
  // Whether the copy may be a damaged one of a sound commit (it does not
  // decode, open or verify, or is filed under a device other than its
  // author's), and for a commit at the group's epoch the group it makes.
  bool bad_copy = true;
  std::optional<mls::CommitOutcome> outcome;
  bool not_applied = false;  // the group could not take a commit whose copy is sound
  const Bytes digest = mls::hash(m.payload);
  // A position intake has not passed yet (not a message run again after a crash).
  const bool new_position = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it == s.conversations.end() || m.seq > it->second.processed_seq;
  });
  // Who the server says sent it, split one way: a device id that holds the
  // identity's separator could pass for another user's device.
  const bool envelope_splits = trust::valid_device_id(m.sender_device) && !m.sender_user.empty() &&
                               m.sender_user.find(':') == std::string::npos;
  auto is_sender = [&](const std::optional<std::string>& identity) {
    auto name = identity ? trust::split_identity(*identity) : std::nullopt;
    return envelope_splits && name && name->user == m.sender_user && name->device == m.sender_device;
  };
  std::optional<trust::SeenMember> sender_seen;
  // A commit as the server lists it: its epoch, and whether the group held
  // here has passed that epoch.
  std::optional<std::uint64_t> listed_commit_epoch;
  bool epoch_passed = false;
  if (m.kind == "commit" && new_position) {
    try {
      auto info = mls::protocol_info(mls::decode<mls::MlsMessage>(m.payload));
      if (info && info->content_type == mls::kContentCommit) {
        listed_commit_epoch = info->epoch;
        const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
        epoch_passed = group.is_active() && info->epoch < group.epoch();
      }
    } catch (const std::exception&) {
    }
  }
  if (m.sender_device == device_id_) {
    own_digest = hex_encode(digest);
  } else if (!envelope_splits) {
    failure = Error("a sender device id that is not one");
  } else {
    try {
      mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
      bad_copy = group.is_active();  // a group left can check no copy
      auto msg = mls::decode<mls::MlsMessage>(m.payload);
      auto info = mls::protocol_info(msg);
      if (!info) throw Error("not an MLS protocol message: wire format " + std::to_string(msg.wire_format));
      bool stale_commit = info->epoch < group.epoch() && info->content_type == mls::kContentCommit;
      // A commit of an epoch this device never reached is no damaged copy of
      // one it could check: the sync pass brings the device up to the server.
      if (info->content_type == mls::kContentCommit && info->epoch > group.epoch()) bad_copy = false;
      if (info->content_type == mls::kContentCommit && info->epoch == group.epoch() && group.is_active()) {
        commit_at_own_epoch = group.epoch();
        auto author = group.sound_copy_author(msg);
        try {
          if (author) outcome = group.outcome_of(msg);
        } catch (const std::exception&) {
        }
        const bool relabelled = author && !is_sender(mls::credential_identity(*author));
        bad_copy = !author || (relabelled && outcome);
        if (relabelled) outcome.reset();
        // A sound commit filed under another device than its author's is not
        // opened further: its true copy would find the key spent.
        if (bad_copy && author) throw Error("the commit's author is not its sender");
      }
      if (!stale_commit) {
        mls::Received r;
        try {
          r = group.process(msg);
        } catch (const std::exception& e) {
          not_applied = outcome.has_value();
          throw Error("processing an MLS message: " + as_error(e).full());
        }
        trust::DeviceTrust trust = trust::device_trust(*mls_);
        if (r.kind == mls::Received::Kind::application) {
          plaintext = std::move(r.application_data);
          if (r.sender_credential) {
            sender_identity = mls::credential_identity(*r.sender_credential);
            mls::Member sender{r.sender.index, *r.sender_credential, r.sender_signature_key};
            const std::set<std::string> listed = listed_users(conversation);
            news = trust.observe({sender}, false, &listed);  // a sender first seen in a message
            trust::SeenMember who = trust::seen_member(sender);
            sender_seen = who;
            sender_trusted = trust.trusted(who);
            if (is_sender(sender_identity))
              take_follower(group, *sender_identity, r.sender_signature_key, r.epoch, *plaintext);
            // A late message of an earlier epoch whose sender has left since.
            if (r.epoch < group.epoch()) {
              auto now = group.members();
              sender_left = std::none_of(now.begin(), now.end(), [&](const mls::Member& x) {
                trust::SeenMember y = trust::seen_member(x);
                return y.identity == who.identity && y.key == who.key;
              });
            }
          }
        } else if (r.kind == mls::Received::Kind::commit) {
          // A commit speaks for the device the server says posted it: a
          // member cannot make anyone join, or commit, under another name.
          if (!r.sender_credential || !is_sender(mls::credential_identity(*r.sender_credential)))
            throw Error("the commit's author is not its sender");
          const std::vector<mls::Member> before_commit = group.members();
          const bool removes_this_device = std::any_of(r.removed.begin(), r.removed.end(),
                                                       [&](const mls::Member& x) { return x.index == group.own_leaf(); });
          try {
            group.merge_staged_commit(r);
          } catch (const std::exception& e) {
            not_applied = outcome.has_value();
            throw Error("applying a commit: " + as_error(e).full());
          }
          // Out of the group, this device joins again only the group the
          // others went on in.
          if (removes_this_device && outcome) mls::note_awaited_group(*mls_, group.group_id(), *outcome);
          if (group.is_active()) group_info_to_check_.insert(conversation);
          // A commit ends no join's wait: a device whose own join waits still
          // commits (removals), while it sends no application message.
          if (r.sender.type == mls::kSenderNewMemberCommit && group.is_active() && group.members().size() > 2)
            joins_to_answer_[conversation].insert(*mls::credential_identity(*r.sender_credential));
          news = observe_group(group.group_id(), group);
          note_removals(conversation, group, before_commit,
                        trust::seen_member({r.sender.index, *r.sender_credential, r.sender_signature_key}), m.seq);
          held = !trust.waiting(group.members()).empty();
        }
      }
    } catch (const std::exception& e) {
      failure = as_error(e);
    }
  }

  if (failure && (commit_at_own_epoch || m.kind == "commit")) {
    const Bytes gid = mls::group_id_of(conversation);
    if (not_applied) {
      // A sound commit that this device alone cannot apply: the others went
      // on, and the sync pass joins again, but only the group it makes.
      mls::note_awaited_group(*mls_, gid, *outcome);
      diagnose("conversation " + conversation + ": commit " + std::to_string(m.seq) +
               " cannot be applied here; waiting to join the group it makes");
    } else if (bad_copy && envelope_splits) {
      // A copy that does not open or verify may be a damaged copy of a sound
      // commit: it is fetched again on later passes, nothing after it taken,
      // and never becomes a refusal; unless the server never went on with
      // it, when it is no commit of the group's at all.
      std::optional<std::uint64_t> epoch_now;
      try {
        epoch_now = mls::load_group(*mls_, gid).epoch();
      } catch (const std::exception&) {
      }
      const int tries = epoch_now ? fetch_copy_again_later(conversation, m.seq, *epoch_now) : 1;
      if (tries > 0) {
        // Still not verified after a few tries, a commit at the group's own
        // epoch holds the group, told and named; the true copy, when it
        // comes, ends the hold.
        if (commit_at_own_epoch && tries >= kCopyTriesBeforeHold)
          mls::note_refused_change(*mls_, gid, {*commit_at_own_epoch, m.seq});
        diagnose("conversation " + conversation + ": commit " + std::to_string(m.seq) + " did not verify (" +
                 failure->full() + "); fetching it again");
        return false;
      }
    } else if (commit_at_own_epoch) {
      // The commit that should move the group on from its epoch does not
      // apply: the group waits here, and the sync pass does not follow the
      // server into the group this commit came with (see refused_change).
      mls::note_refused_change(*mls_, gid, {*commit_at_own_epoch, m.seq});
    }
  }
  if (failure && (m.kind == "commit" || commit_at_own_epoch)) {
    // A commit that does not apply leaves the group as it was: forgetting
    // the group here would let anyone who can post a commit make this device
    // join a group of the server's choosing. A device that really fell
    // behind (commits of later epochs) is brought back by the sync pass,
    // which compares epochs.
    diagnose("conversation " + conversation + ": commit " + std::to_string(m.seq) + " refused (" + failure->full() +
             ")");
    failure.reset();
  }

  std::optional<json::Json> operation;
  std::optional<std::pair<std::string, std::string>> vouched;  // identity, name
  std::vector<std::pair<std::string, bool>> vouched_elsewhere;
  std::optional<ChatMessage> fresh;
  if (failure) {
    ChatMessage n;
    n.id = "seq-" + std::to_string(m.seq);
    n.seq = m.seq;
    n.sender_user = m.sender_user;
    n.sender_name = member_name(conversation, m.sender_user);
    n.sent_at = static_cast<std::int64_t>(util::now_ms());
    n.kind = "undecryptable";
    fresh = std::move(n);
  } else if (plaintext) {
    json::Json p = json::Json::object();
    try {
      p = json::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    } catch (const std::exception&) {
    }
    wipe(*plaintext);
    if (!p.is_object()) p = json::Json::object();
    const std::string* type = payload_str(p, "type");
    // Verified only under the user and device it is filed under.
    const bool verified = is_sender(sender_identity) && sender_trusted;
    if (type && *type == "vouch") {
      if (verified && sender_seen) {
        try {
          vouched = take_vouch(conversation, *sender_seen, p);
          if (vouched) {
            const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
            held = !trust::device_trust(*mls_).waiting(group.members()).empty();
            Bytes key;
            for (const auto& member : group.members())
              if (trust::SeenMember seen = trust::seen_member(member); seen.identity == vouched->first) key = seen.key;
            vouched_elsewhere = groups_holding(vouched->first, key, conversation);
          }
        } catch (const std::exception& e) {
          diagnose("conversation " + conversation + ": a vouch not taken: " + as_error(e).full());
        }
      }
    } else if (type && *type == "join_seen") {
      // A member's word that it took a newcomer in: it follows the join
      // above, and shows nothing.
    } else if (type && (*type == "reaction" || *type == "edit" || *type == "delete")) {
      if (verified) operation = std::move(p);
    } else {
      ChatMessage n;
      n.verified = verified;
      const std::string* id = payload_str(p, "id");
      // A member cannot name a message like a note or an undecryptable entry.
      n.id = id && !reserved_message_id(*id) ? *id : "";
      n.seq = m.seq;
      n.sender_user = m.sender_user;
      n.sender_name = member_name(conversation, m.sender_user);
      n.mine = m.sender_user == user_id_;
      if (type && *type == "file" && p.contains("file")) {
        try {
          n.file = FileRef::from_json(p["file"]);
        } catch (const std::exception&) {
        }
      }
      if (type && *type == "call" && p.contains("call")) {
        try {
          n.call = CallLog::from_json(p["call"]);
        } catch (const std::exception&) {
        }
      }
      const std::string* caption = payload_str(p, "caption");
      const std::string* body = payload_str(p, "body");
      n.body = n.file && caption ? *caption : body ? *body : "";
      n.kind = n.call ? "call" : n.file ? "file" : "text";
      const auto now = static_cast<std::int64_t>(util::now_ms());
      // Missing or beyond belief, the sending time is the time of intake.
      std::int64_t ts = payload_i64(p, "ts").value_or(now);
      if (ts < kEarliestSentAt || ts > now + kMaxClockAheadMs) ts = now;
      n.sent_at = ts;
      if (auto e = payload_i64(p, "expires_in"); e && *e >= 1 && *e <= kMaxExpirySecs)
        n.expires_at = std::min(now, ts) + *e * 1000;
      fresh = std::move(n);
    }
  }

  // Taken, or passed over, or the group went on without it: no copy of it
  // is awaited, and what waited for it is taken next.
  if (auto copy = copies_fetched_again_.find(conversation); copy != copies_fetched_again_.end()) {
    bool moved_on = true;
    try {
      moved_on = mls::load_group(*mls_, mls::group_id_of(conversation)).epoch() != copy->second.epoch;
    } catch (const std::exception&) {
    }
    if (copy->second.seq == m.seq || moved_on) {
      if (!copy->second.held_back.empty()) intake_rewinds_[conversation] = *copy->second.held_back.begin() - 1;
      copies_fetched_again_.erase(copy);
    }
  }
  std::lock_guard lock(store_mu_);
  LocalConversation& c = entry(conversation);
  c.processed_seq = std::max(c.processed_seq, m.seq);
  // The epochs of the commits the server lists only grow. Another device's
  // commit listed at an epoch the server already listed one at, when the
  // group held here has passed that epoch, shows the server went on from
  // there without the change this group rests on (one it set aside, nobody
  // having followed it): this group is no longer the server's, and the
  // sync pass joins the one it carries now. A replay of a commit taken
  // before shows nothing of the kind.
  if (listed_commit_epoch) {
    if (m.sender_device != device_id_ && epoch_passed && c.newest_commit_epoch &&
        *listed_commit_epoch <= *c.newest_commit_epoch && !c.took(digest))
      c.left_behind = true;
    c.newest_commit_epoch = std::max(c.newest_commit_epoch.value_or(0), *listed_commit_epoch);
  }
  // A copy of a message taken before cannot open again (its key is spent):
  // the same post stored twice, or a replay, also one a server serves again
  // at its own position. Nothing to show.
  if (!own_digest && failure && c.took(digest)) return true;
  if (!own_digest && new_position) c.note_taken(digest);
  if (held && c.key_change != *held) {
    c.key_change = *held;  // a held device that left the group holds nothing
    changed = true;
  }
  if (!news.empty()) {
    show_device_news(c, news, m.seq, false);
    changed = true;
  }
  if (operation && operation_applies(c.messages, m.sender_user, *operation)) changed = true;
  if (vouched) {
    show_accepted(c, "device_vouched", vouched->first, vouched->second, held.value_or(c.key_change));
    for (const auto& [id, still_held] : vouched_elsewhere)
      show_accepted(entry(id), "device_vouched", vouched->first, vouched->second, still_held);
    changed = true;
  }
  if (own_digest)
    if (auto settled = settle_posted(c, *own_digest, m.seq, user_id_)) {
      mls::drop_outgoing(*mls_, conversation, *settled);  // the MLS lock is the caller's
      changed = true;
    }
  if (fresh) {
    bool duplicate = std::any_of(c.messages.begin(), c.messages.end(), [&](const ChatMessage& x) {
      return x.seq == fresh->seq || (fresh->call && x.call && x.call->call_id == fresh->call->call_id);
    });
    if (!duplicate) {
      // A copy an older version sent again in another direct conversation
      // of the pair is no news.
      if (!fresh->mine && fresh->kind != "call" && fresh->kind != "system" &&
          !copied_elsewhere(store_, conversation, *fresh, user_id_)) {
        NewMessageNotice notice;
        notice.conversation = conversation;
        if (c.info) {
          notice.kind = c.info->kind;
          notice.name = c.info->name;
        }
        notice.sender_name = fresh->sender_name;
        notice.body = fresh->body;
        if (fresh->file) notice.file_name = fresh->file->name;
        notice.message_kind = fresh->kind;
        notice.verified = fresh->verified;
        std::lock_guard nl(notices_mu_);
        new_messages_.push_back(std::move(notice));
      }
      c.messages.push_back(std::move(*fresh));
      if (sender_left) show_former_member(c, c.messages.back());
      changed = true;
    }
  }
  return true;
}

bool reserved_message_id(std::string_view id) { return id.starts_with("system-") || id.starts_with("seq-"); }

bool operation_applies(std::vector<ChatMessage>& messages, const std::string& user, const json::Json& payload) {
  const std::string* target = payload_str(payload, "target");
  if (!target || target->empty() || messages.empty()) return false;
  // What this device noted itself is no member's to change.
  auto it = std::find_if(messages.begin(), messages.end(),
                         [&](const ChatMessage& m) { return m.id == *target && !is_note(m); });
  if (it == messages.end() || it->deleted) return false;
  const std::string* type = payload_str(payload, "type");
  if (!type) return false;
  ChatMessage& m = *it;
  if (*type == "delete") {
    if (user != m.sender_user) return false;
    m.deleted = true;
    m.body.clear();
    m.file.reset();
    m.reactions.clear();
    return true;
  }
  if (*type == "edit") {
    if (user != m.sender_user || m.kind != "text") return false;
    const std::string* body = payload_str(payload, "body");
    std::string text = body ? *body : "";
    if (!has_visible(text) || text.size() > kMaxEditBytes) return false;
    m.body = std::move(text);
    m.edited = true;
    return true;
  }
  if (*type == "reaction") {
    const std::string* sent = payload_str(payload, "emoji");
    if (!sent || !utf8::valid(*sent)) return false;
    // Marks and controls that would reorder or hide the text around it go.
    const std::string emoji = util::strip_controls(*sent);
    if (emoji.empty() || utf8::length(emoji) > kMaxEmojiChars) return false;
    auto on_it = payload.find("on");
    bool on = !(on_it != payload.end() && on_it->is_boolean() && !on_it->get<bool>());
    auto r = std::find_if(m.reactions.begin(), m.reactions.end(), [&](const Reaction& x) { return x.emoji == emoji; });
    if (r != m.reactions.end()) {
      if (on) {
        if (std::find(r->users.begin(), r->users.end(), user) != r->users.end()) return false;
        r->users.push_back(user);
      } else {
        std::erase(r->users, user);
      }
    } else {
      if (!on) return false;
      m.reactions.push_back(Reaction{emoji, {user}});
    }
    std::erase_if(m.reactions, [](const Reaction& x) { return x.users.empty(); });
    return true;
  }
  return false;
}

}  // namespace kor::messenger
