// The sync pass: the change feed, group creation (and its race), rejoining by external commit, removal commits, message fetch.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "session/connection.hpp"
#include "trust/join_rule.hpp"
#include "util/base64.hpp"
#include "util/clean_text.hpp"
#include "util/clock.hpp"

namespace kor::messenger {

namespace {
constexpr int kRejoinAttempts = 3;
// The most passes a copy fetched again waits out between two tries.
constexpr int kMostPassesBetweenCopyTries = 15;
}

bool Messenger::sync(bool wait) {
  auto fetch = [this](std::int64_t since, bool wait) {
    std::string path = "/sync?since=" + std::to_string(since) + (wait ? "&wait=1" : "");
    const session::HttpClient& client = wait ? connection_->wait_client() : connection_->client();
    return session::read_answer<SyncAnswer>(client.send(connection_->authorize(connection_->request("GET", path))));
  };
  std::int64_t since = with_store([](const LocalStore& s) { return s.version; });
  SyncAnswer answer = fetch(since, wait);

  std::vector<PendingCallLog> call_logs;
  std::vector<std::pair<std::string, Unsent>> leftovers;
  bool changed = false;
  {
  std::lock_guard sync_lock(sync_mu_);
  if (closed_.load()) return false;  // nothing of it could be kept
  // Another pass applied a newer answer while this one waited: this answer
  // may describe conversations as they were before that pass changed them
  // (a group it created, a group it joined), so ask again from there.
  if (std::int64_t now = with_store([](const LocalStore& s) { return s.version; }); now != since)
    answer = fetch(now, false);
  // An id no group can be kept under is nobody's conversation: taking it
  // would write a record the next start cannot read.
  auto unusable = [this](const std::string& id) {
    if (usable_conversation_id(id)) return false;
    diagnose("a conversation without a usable id (\"" + util::strip_controls(id.substr(0, 64)) + "\"): skipped");
    return true;
  };
  std::erase_if(answer.left, unusable);
  std::erase_if(answer.conversations, [&](const ConversationInfo& c) { return unusable(c.id); });
  // One the user removed from this device alone stays removed.
  const auto removed = with_store([](const LocalStore& s) { return s.removed_here; });
  std::erase_if(answer.conversations, [&](const ConversationInfo& c) { return removed.count(c.id) > 0; });
  changed = !answer.conversations.empty() || !answer.left.empty();
  // A conversation that waits for a commit to be fetched again, or for the
  // group a commit made, is looked at on every pass, listed or not.
  for (auto& info : waiting_conversations(answer)) answer.conversations.push_back(std::move(info));
  std::vector<std::string> not_caught_up;
  for (const auto& id : answer.left) {
    // Listed again in the same answer, the conversation is still this
    // user's: its messages and group stay, and joining it again is checked
    // against the devices remembered for it like any other rejoin.
    if (std::any_of(answer.conversations.begin(), answer.conversations.end(),
                    [&](const ConversationInfo& c) { return c.id == id; }))
      continue;
    take_left(id);
  }
  // The descriptions first, with the calls they tell of: a ring waits for
  // no group step or message fetch.
  std::vector<ConversationInfo> described;
  bool calls_told = false;
  for (const auto& listed : answer.conversations) {
    std::lock_guard lock(store_mu_);
    LocalConversation& stored = entry(listed.id);
    ConversationInfo info = take_description(stored, listed);
    CallBookkeeping book = call_bookkeeping(stored.info, info, user_id_, stored.logged_calls);
    // A device that left the group keeps the name the server gave it.
    std::map<std::string, std::string> names = stored.info ? stored.info->device_names : decltype(names){};
    note_leavers(stored, info);
    stored.info = info;
    stored.not_a_member = false;  // listed again: it carries on
    for (auto& [device, name] : names) stored.info->device_names.emplace(device, std::move(name));
    if (!book.notices.empty()) {
      std::lock_guard calls(calls_mu_);
      for (auto& n : book.notices) call_notices_.push_back(std::move(n));
      calls_told = true;
    }
    if (book.log) call_logs.push_back(std::move(*book.log));
    described.push_back(std::move(info));
  }
  if (calls_told) {
    std::function<void()> ready;
    {
      std::lock_guard calls(calls_mu_);
      ready = call_notices_ready_;
    }
    if (ready) ready();
  }
  for (const auto& info : described) {
    bool joined = false;
    try {
      joined = group_step(info);
    } catch (const std::exception& e) {
      diagnose("conversation " + info.id + ": " + as_error(e).full());
    }
    try {
      if (fetch_messages(info.id)) changed = true;
      // A group the server went on without speaks for nothing there: no
      // answer, no GroupInfo posted over the server's, no commit. This
      // device joins the group the server carries now.
      if (!joined && info.in_group && left_behind(info.id)) {
        diagnose("conversation " + info.id + ": the server went on without the change this group rests on; re-joining");
        rejoin(info.id);
        changed = true;
        continue;
      }
      answer_joins(info.id);
      if (check_posted_group_info(info.id)) changed = true;
      // A leaf of nobody listed came in, or this device came back into a
      // group that may hold what the one it rested on left there.
      if (!joined && (has_stray_leaves(info) || sweeping_after_way_back(info.id))) remove_devices(info, {});
      if (!joined) look_again_at_holds(info.id);
      if (!joined && behind_server(info)) {
        std::optional<mls::RefusedChange> refused = refused_change(info.id);
        if (!refused && fetching_copy_again(info.id, true)) {
          diagnose("conversation " + info.id + ": a commit is fetched again on the next pass; not re-joining");
        } else if (refused) {
          // The commit that moved the server on is one this device could not
          // apply at its own epoch: the GroupInfo posted with it is of a group
          // of the committer's making. The group stays as it is until a commit
          // it can apply arrives, or the one whose word that change rests on
          // is no longer a member: then this device's own removal of them
          // goes on from its group where the server lets it, and otherwise it
          // joins the group the server carries now, as any joiner does.
          const std::optional<std::string> noted = with_store([&](const LocalStore& s) -> std::optional<std::string> {
            auto it = s.conversations.find(info.id);
            if (it == s.conversations.end()) return std::nullopt;
            for (const ChatMessage& m : it->second.messages)
              if (is_note(m) && m.seq == refused->seq && m.body.rfind("change_refused", 0) == 0) return m.sender_user;
            return std::nullopt;
          });
          const std::string cause = noted ? *noted : cause_of_refused_change(info.id, refused->seq);
          if (!noted && with_store_mut([&](LocalStore&) {
                LocalConversation& c = entry(info.id);
                const size_t before = c.messages.size();
                show_refused_change(c, refused->seq, cause);
                return c.messages.size() != before;
              }))
            changed = true;
          const bool cause_left = !cause.empty() && std::none_of(info.members.begin(), info.members.end(),
                                                                 [&](const Member& x) { return x.user_id == cause; });
          if (cause_left || posted_by_trusted_device(info.id, cause)) {
            diagnose("conversation " + info.id + ": held by the change " + std::to_string(refused->seq) +
                     (cause_left ? " of one who is no longer a member" : ", and a device it trusts went on") +
                     "; re-joining");
            rejoin(info.id);
            {
              std::lock_guard lock(mls_mu_);
              sweeps_after_way_back_.insert(info.id);
            }
            changed = true;
          } else {
            diagnose("conversation " + info.id + ": held by the change " + std::to_string(refused->seq) +
                     " it refused; not re-joining");
          }
        } else {
          // Commits up to the server's epoch were listed and did not apply
          // (none of them at the group's own epoch): this device missed them.
          diagnose("conversation " + info.id + ": behind the server's epoch " + std::to_string(info.epoch) +
                   "; re-joining");
          rejoin(info.id);
          changed = true;
        }
      }
    } catch (const std::exception& e) {
      not_caught_up.push_back(info.id);
      diagnose("conversation " + info.id + ": " + as_error(e).full());
    }
  }
  leftovers = take_leftovers(not_caught_up);
  {
    std::lock_guard lock(store_mu_);
    if (answer.version > store_.version) store_.version = answer.version;
  }
  save();
  }
  send_call_logs(call_logs);
  send_leftovers(leftovers);
  return changed;
}

void Messenger::send_call_logs(const std::vector<PendingCallLog>& pending) {
  for (const auto& p : pending) {
    bool owed = with_store_mut([&](LocalStore& s) {
      auto it = s.conversations.find(p.conversation);
      return it != s.conversations.end() && remember_logged_call(it->second.logged_calls, p.call.id);
    });
    if (!owed) continue;
    try {
      const std::string id = new_message_id();
      const auto ts = static_cast<std::int64_t>(util::now_ms());
      ChatMessage own;
      own.id = id;
      own.sender_user = user_id_;
      own.sender_name = member_name(p.conversation, user_id_);
      own.sent_at = ts;
      own.mine = true;
      own.kind = "call";
      own.verified = true;
      own.call = CallLog{p.call.id, p.call.answered, p.call.declined_by.has_value(), p.call.duration};
      send_stored(p.conversation, Unsent::of(id, call_log_payload(p.call, id, ts), 0), std::move(own));
    } catch (const std::exception& e) {
      diagnose("conversation " + p.conversation + ": call not recorded: " + as_error(e).full());
    }
  }
}

std::vector<ConversationInfo> Messenger::waiting_conversations(const SyncAnswer& answer) {
  std::vector<std::string> ids = with_store([&](const LocalStore& s) {
    std::vector<std::string> out;
    for (const auto& [id, c] : s.conversations)
      if (c.info && !c.not_a_member &&
          std::none_of(answer.conversations.begin(), answer.conversations.end(),
                       [&id = id](const ConversationInfo& x) { return x.id == id; }) &&
          std::find(answer.left.begin(), answer.left.end(), id) == answer.left.end())
        out.push_back(id);
    return out;
  });
  // So is one whose messages were not all taken: a copy that must be
  // fetched again stopped its intake, also before a restart.
  const std::set<std::string> behind = with_store([&](const LocalStore& s) {
    std::set<std::string> out;
    for (const auto& id : ids)
      if (auto it = s.conversations.find(id); it != s.conversations.end() && it->second.info &&
                                              it->second.info->last_seq > it->second.processed_seq)
        out.insert(id);
    return out;
  });
  std::erase_if(ids, [&](const std::string& id) {
    return !behind.count(id) && !fetching_copy_again(id) && !waiting_to_join(id);
  });
  return with_store([&](const LocalStore& s) {
    std::vector<ConversationInfo> out;
    for (const auto& id : ids)
      if (auto it = s.conversations.find(id); it != s.conversations.end() && it->second.info)
        out.push_back(*it->second.info);
    return out;
  });
}

bool Messenger::waiting_to_join(const std::string& conversation) {
  const Bytes gid = mls::group_id_of(conversation);
  std::lock_guard lock(mls_mu_);
  if (mls::awaited_group(*mls_, gid)) return true;
  // Taken out of the group, by a commit whose group is not known here: a
  // join that failed (the server's GroupInfo not yet the members' latest)
  // is tried again.
  try {
    return !mls::load_group(*mls_, gid).is_active();
  } catch (const std::exception&) {
    return false;
  }
}

bool Messenger::held_active(const Bytes& group_id) {
  std::lock_guard lock(mls_mu_);
  try {
    return mls::load_group(*mls_, group_id).is_active();
  } catch (const std::exception&) {
    return false;
  }
}

bool Messenger::fetching_copy_again(const std::string& conversation, bool before_rejoin) {
  std::lock_guard lock(mls_mu_);
  auto it = copies_fetched_again_.find(conversation);
  return it != copies_fetched_again_.end() && (!before_rejoin || it->second.tries < kCopyTriesBeforeHold);
}

int Messenger::fetch_copy_again_later(const std::string& conversation, std::int64_t seq, std::uint64_t group_epoch) {
  CopyAgain& copy = copies_fetched_again_[conversation];
  if (copy.seq != seq) {
    copy = CopyAgain{};
    copy.seq = seq;
    copy.epoch = group_epoch;
  }
  ++copy.tries;
  copy.passes_to_skip =
      copy.tries < kCopyTriesBeforeHold ? 0
                                        : std::min(kMostPassesBetweenCopyTries, 1 << std::min(copy.tries - kCopyTriesBeforeHold, 4));
  // A commit the server never took as its epoch's is no copy of one the
  // group waits for: seen twice, it is passed over.
  const std::int64_t server_epoch = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it != s.conversations.end() && it->second.info ? it->second.info->epoch : std::int64_t{-1};
  });
  if (copy.tries >= 2 && server_epoch == static_cast<std::int64_t>(group_epoch)) {
    copies_fetched_again_.erase(conversation);
    return 0;
  }
  return copy.tries;
}

void Messenger::count_copy_fetch(const std::string& conversation) {
  std::lock_guard lock(mls_mu_);
  auto it = copies_fetched_again_.find(conversation);
  if (it == copies_fetched_again_.end()) return;
  CopyAgain& copy = it->second;
  copy.due = copy.passes_to_skip <= 0;
  if (!copy.due) --copy.passes_to_skip;
}

std::string Messenger::posted_by(const Bytes& group_info_message) {
  try {
    auto msg = mls::decode<mls::MlsMessage>(group_info_message);
    if (msg.wire_format == mls::kWireGroupInfo) return mls::group_info_signer(msg.group_info).value_or("");
  } catch (const std::exception&) {
  }
  return "";
}

bool Messenger::check_posted_group_info(const std::string& conversation) {
  const Bytes gid = mls::group_id_of(conversation);
  {
    std::lock_guard lock(mls_mu_);
    if (!group_info_to_check_.count(conversation)) return false;
  }
  json::Json published = connection_->get(conversation_path(conversation, "/group-info"));
  const std::int64_t epoch = int_or_zero(published, "epoch");
  Bytes posted;
  try {
    posted = base64::decode_std(text_or_empty(published, "group_info"));
  } catch (const std::exception&) {
  }
  std::unique_lock lock(mls_mu_);
  group_info_to_check_.erase(conversation);
  const mls::Group& group = mls::load_group(*mls_, gid);
  // Behind the server, the group takes more commits first, and looks again.
  if (!group.is_active() || group.epoch() != static_cast<std::uint64_t>(epoch)) return false;
  std::optional<mls::MlsMessage> msg;
  try {
    msg = mls::decode<mls::MlsMessage>(posted);
    if (msg->wire_format != mls::kWireGroupInfo) msg.reset();
  } catch (const std::exception&) {
  }
  if (msg && group.is_own_group_info(msg->group_info)) return false;
  // Not posted yet, or not this group: joiners get this device's own.
  const bool wrong = msg && msg->group_info.group_context.epoch == group.epoch();
  Bytes own = mls::export_group_info(*mls_, gid);
  lock.unlock();
  try {
    connection_->put_ok(conversation_path(conversation, "/group-info"),
                        json::Json{{"epoch", epoch}, {"group_info", base64::encode_std(own)}});
  } catch (const std::exception& e) {
    diagnose("conversation " + conversation + ": publishing the group information: " + as_error(e).full());
  }
  if (!wrong) return false;
  diagnose("conversation " + conversation + ": the GroupInfo posted for epoch " + std::to_string(epoch) +
           " is not of its group; posted the right one");
  with_store_mut([&](LocalStore&) {
    LocalConversation& c = entry(conversation);
    show_group_info_note(c, "group_info_replaced", c.processed_seq, posted_by(posted));
  });
  return true;
}

bool Messenger::left_behind(const std::string& conversation) const {
  return with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(conversation);
    return it != s.conversations.end() && it->second.left_behind;
  });
}

bool Messenger::behind_server(const ConversationInfo& info) {
  if (info.epoch < 0 || !info.in_group) return false;
  std::lock_guard lock(mls_mu_);
  try {
    mls::Group& group = mls::load_group(*mls_, mls::group_id_of(info.id));
    return group.is_active() && group.epoch() < static_cast<std::uint64_t>(info.epoch);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<mls::RefusedChange> Messenger::refused_change(const std::string& conversation) {
  std::lock_guard lock(mls_mu_);
  return mls::refused_change(*mls_, mls::group_id_of(conversation));
}

bool Messenger::posted_by_trusted_device(const std::string& conversation, const std::string& cause) {
  try {
    const json::Json published = connection_->get(conversation_path(conversation, "/group-info"));
    const auto msg = mls::decode<mls::MlsMessage>(base64::decode_std(text_or_empty(published, "group_info")));
    if (msg.wire_format != mls::kWireGroupInfo || msg.group_info.group_context.group_id != mls::group_id_of(conversation))
      return false;
    const mls::RatchetTree tree = mls::verified_group_info_tree(msg.group_info);
    const mls::LeafNode* leaf = tree.leaf(msg.group_info.signer);
    const std::optional<std::string> identity = leaf ? mls::credential_identity(leaf->credential) : std::nullopt;
    if (!identity || trust::user_of_identity(*identity) == cause) return false;
    std::lock_guard lock(mls_mu_);
    if (*identity == mls_->identity) return false;
    return trust::device_trust(*mls_).trusted(trust::SeenMember{*identity, leaf->signature_key});
  } catch (const std::exception&) {
    return false;
  }
}

bool Messenger::sweeping_after_way_back(const std::string& conversation) {
  std::lock_guard lock(mls_mu_);
  return sweeps_after_way_back_.count(conversation) > 0;
}

bool Messenger::has_stray_leaves(const ConversationInfo& info) {
  if (!info.in_group) return false;
  std::lock_guard lock(mls_mu_);
  try {
    const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(info.id));
    // A group past the epoch the member list was read at may hold someone
    // added since: the next pass, with the newer list, decides.
    if (info.epoch < 0 || group.epoch() > static_cast<std::uint64_t>(info.epoch)) return false;
    return group.is_active() && !stray_leaves(group, info, {}).empty();
  } catch (const std::exception&) {
    return false;
  }
}

bool Messenger::group_step(const ConversationInfo& info) {
  const Bytes gid = mls::group_id_of(info.id);
  std::unique_lock mls_lock(mls_mu_);
  if (info.epoch < 0) {
    mls::create_group(*mls_, gid);
    // Whoever comes into a direct conversation's group is news to its creator.
    if (info.kind == "direct") trust::device_trust(*mls_).note_roster(gid, mls::load_group(*mls_, gid).members());
    Bytes group_info = mls::export_group_info(*mls_, gid);
    mls::persist(*mls_);
    try {
      connection_->post_ok(conversation_path(info.id, "/group"),
                           json::Json{{"group_info", base64::encode_std(group_info)}});
      std::lock_guard lock(store_mu_);
      LocalConversation& c = entry(info.id);
      c.processed_seq = c.joined_seq = info.last_seq;
      return false;
    } catch (const std::exception& e) {
      // Another device published its group first: join that one below.
      mls_->known.rosters.erase(gid);
      mls::forget_group(*mls_, gid);
      if (!is_epoch_conflict(e)) throw;
    }
  }
  bool usable = false;
  bool stray = false;
  if (info.in_group) {
    try {
      const mls::Group& group = mls::load_group(*mls_, gid);
      usable = group.is_active();
      stray = usable && !stray_leaves(group, info, {}).empty();
    } catch (const std::exception&) {
    }
  }
  if (!usable) {
    mls_lock.unlock();
    // The group this device still holds takes what it can first: the commit
    // that took it out, so the conversation says who did, and which group it
    // may join again.
    // A copy that must be fetched again stops the pass here: no rejoin before
    // this device knows which group it may join.
    if (held_active(gid)) fetch_messages(info.id);
    rejoin(info.id);
    return true;
  }
  std::vector<std::string> devices;
  for (const auto& d : info.pending_removals)
    if (d != device_id_ && trust::valid_device_id(d)) devices.push_back(d);
  mls_lock.unlock();
  if (!devices.empty() || stray) remove_devices(info, devices);
  return false;
}

std::vector<mls::Member> Messenger::stray_leaves(const mls::Group& group, const ConversationInfo& info,
                                                 const std::vector<std::string>& devices) const {
  const std::string own = user_id_ + ":" + device_id_;
  // The users whose removal is under way: a device of theirs is to go and
  // the conversation no longer lists them.
  std::set<std::string> gone;
  for (const auto& m : mls::members_of_devices(group, devices)) {
    std::string user = trust::user_of_identity(trust::seen_member(m).identity);
    if (std::none_of(info.members.begin(), info.members.end(), [&](const Member& x) { return x.user_id == user; }))
      gone.insert(std::move(user));
  }
  std::vector<mls::Member> out;
  for (const auto& m : group.members()) {
    const std::string identity = trust::seen_member(m).identity;
    // A leaf belongs to a user the conversation lists, or it goes; so does
    // every leaf of a removed user, whatever device it names, and a leaf
    // under this device's name that is not this device's.
    const auto name = trust::split_identity(identity);
    const bool listed = name && std::any_of(info.members.begin(), info.members.end(),
                                            [&](const Member& x) { return x.user_id == name->user; });
    if (m.index == group.own_leaf()) continue;
    if (!listed || gone.count(name->user) || identity == own) out.push_back(m);
  }
  return out;
}

void Messenger::remove_devices(const ConversationInfo& info, const std::vector<std::string>& devices) {
  // Catch up first, so the commit is made at the server's latest epoch; a
  // group the server went on without takes no commit (the pass joins again).
  fetch_messages(info.id);
  if (left_behind(info.id)) return;
  const Bytes gid = mls::group_id_of(info.id);
  std::lock_guard mls_lock(mls_mu_);
  mls::Group& group = mls::load_group(*mls_, gid);
  std::vector<std::uint32_t> leaves;
  std::vector<std::string> removed = devices;
  for (const auto& m : mls::members_of_devices(group, devices)) leaves.push_back(m.index);
  std::vector<mls::Member> going = stray_leaves(group, info, devices);
  if (sweeps_after_way_back_.count(info.id)) {
    const auto members = group.members();
    const auto waiting = trust::device_trust(*mls_).waiting(members);
    for (const auto& m : members) {
      const trust::SeenMember seen = trust::seen_member(m);
      if (m.index != group.own_leaf() && std::any_of(waiting.begin(), waiting.end(), [&](const trust::SeenMember& w) {
            return w.identity == seen.identity && w.key == seen.key;
          }))
        going.push_back(m);
    }
  }
  for (const auto& m : going) {
    if (std::find(leaves.begin(), leaves.end(), m.index) != leaves.end()) continue;
    leaves.push_back(m.index);
    // The server hears of every device that leaves, but never of this one.
    const auto name = trust::split_identity(trust::seen_member(m).identity);
    std::string device = name ? name->device : std::string();
    if (!device.empty() && device != device_id_ && std::find(removed.begin(), removed.end(), device) == removed.end())
      removed.push_back(std::move(device));
  }
  // An epoch conflict leaves the removal to a later pass.
  const std::vector<mls::Member> before = group.members();
  if (leaves.empty()) {
    sweeps_after_way_back_.erase(info.id);
    return;
  }
  if (!commit_removal(info, group, leaves, removed)) return;
  sweeps_after_way_back_.erase(info.id);
  // This device's own removals are told here as they are on the others.
  const std::int64_t seq = with_store([&](const LocalStore& s) {
    auto it = s.conversations.find(info.id);
    return it == s.conversations.end() ? std::int64_t{0} : it->second.processed_seq;
  });
  note_removals(info.id, mls::load_group(*mls_, gid), before, trust::SeenMember{mls_->identity, mls_->signer.public_key},
                seq);
}

bool Messenger::commit_removal(const ConversationInfo& info, mls::Group& group, const std::vector<std::uint32_t>& leaves,
                               const std::vector<std::string>& removed) {
  const Bytes gid = group.group_id();
  Bytes commit;
  try {
    commit = group.commit_remove(mls_->me(), leaves);
  } catch (const std::exception& e) {
    throw Error("removing members: " + as_error(e).full());
  }
  const std::uint64_t epoch = group.epoch();
  json::Json answer;
  try {
    answer = connection_->post(conversation_path(info.id, "/commits"),
                               json::Json{{"commit", base64::encode_std(commit)}, {"epoch", epoch}, {"removed", removed}});
  } catch (const std::exception& e) {
    if (auto it = mls_->groups.find(gid); it != mls_->groups.end()) it->second.clear_pending_commit();
    try {
      mls::persist(*mls_);
    } catch (const std::exception&) {
    }
    if (is_epoch_conflict(e)) return false;
    throw;
  }
  auto it = mls_->groups.find(gid);
  if (it == mls_->groups.end()) throw Error("no group");
  it->second.merge_pending_commit();
  end_wait_by_own_knowledge(it->second);
  Bytes group_info = mls::export_group_info(*mls_, gid);
  mls::persist(*mls_);
  try {
    connection_->put_ok(conversation_path(info.id, "/group-info"),
                        json::Json{{"epoch", epoch + 1}, {"group_info", base64::encode_std(group_info)}});
  } catch (const std::exception& e) {
    // Joiners fall back to the older group information; nothing to undo.
    diagnose("conversation " + info.id + ": publishing the group information: " + as_error(e).full());
  }
  std::int64_t seq = int_or_zero(answer, "seq");
  std::lock_guard lock(store_mu_);
  LocalConversation& c = entry(info.id);
  if (seq > c.processed_seq) c.processed_seq = seq;
  return true;
}

void Messenger::rejoin(const std::string& conversation) {
  const Bytes gid = mls::group_id_of(conversation);
  for (int attempt = 1; attempt <= kRejoinAttempts; ++attempt) {
    json::Json published = connection_->get(conversation_path(conversation, "/group-info"));
    std::int64_t epoch = int_or_zero(published, "epoch");
    Bytes info = base64::decode_std(text_or_empty(published, "group_info"));

    std::lock_guard mls_lock(mls_mu_);
    // A join that fails, here or at the server, leaves the group held so far.
    const mls::KeptGroup kept = mls::keep_group(*mls_, gid);
    Bytes commit, new_info;
    try {
      // Every join waits for the members' word, a device coming back too:
      // a GroupInfo of the very group a commit made may still carry the
      // committer's own external key (trust.hpp).
      std::optional<mls::JoinWait> wait;
      if (auto msg = mls::decode<mls::MlsMessage>(info); msg.wire_format == mls::kWireGroupInfo) {
        try {
          wait = trust::join_wait_for(msg.group_info, mls_->identity, listed_users(conversation), mls_->known);
        } catch (const Error& e) {
          throw Error("external join: " + e.full());
        }
      }
      std::tie(commit, new_info) = mls::join_external(*mls_, gid, info, wait);
    } catch (const std::exception& e) {
      // The group this device waits for is not the one posted: said once
      // per poster, and the device waits on. An older GroupInfo still
      // posted claims nothing: the next pass fetches it again, unsaid.
      if (as_error(e).full().find(mls::kNotTheAwaitedGroup) != std::string::npos)
        with_store_mut([&](LocalStore&) {
          LocalConversation& c = entry(conversation);
          show_group_info_note(c, "group_info_refused", c.processed_seq, posted_by(info));
        });
      throw;
    }
    json::Json answer;
    try {
      answer = connection_->post(conversation_path(conversation, "/commits"),
                                 json::Json{{"commit", base64::encode_std(commit)},
                                            {"epoch", epoch},
                                            {"external", true},
                                            {"group_info", base64::encode_std(new_info)}});
    } catch (const std::exception& e) {
      // The local group never stays ahead of the server.
      mls::restore_group(*mls_, kept);
      if (is_epoch_conflict(e)) continue;
      throw;
    }
    // The members of the group joined are held against the remembered
    // devices: a group the server made up under a member's name, a device
    // slipped in, or one left out, shows here. A device of a user seen
    // before that is not remembered waits for the user; the first device of
    // a person the conversation lists and this device never saw is taken
    // and noted (someone who joined while this device was away); a device
    // of nobody listed is held, and the next commit removes it.
    const mls::Group& group = mls::load_group(*mls_, gid);
    // A copy awaited in the group left, and what waited for it, are of no use.
    copies_fetched_again_.erase(conversation);
    intake_rewinds_.erase(conversation);
    std::optional<std::set<std::string>> before;
    if (const auto* roster = trust::device_trust(*mls_).roster(gid); roster && !roster->empty()) before = *roster;
    std::set<std::string> now;
    for (const auto& m : group.members()) now.insert(trust::seen_member(m).identity);
    auto news = observe_group(gid, group);
    say_joined(group);  // a waiting join says only that it is there
    bool contradicted = false;
    if (before) {
      auto missing = [&](const std::set<std::string>& from, const std::set<std::string>& in) {
        return std::any_of(from.begin(), from.end(),
                           [&](const std::string& id) { return id != mls_->identity && !in.count(id); });
      };
      contradicted = missing(*before, now) || missing(now, *before);
    }
    mls::persist(*mls_);
    std::int64_t seq = int_or_zero(answer, "seq");
    std::lock_guard lock(store_mu_);
    LocalConversation& c = entry(conversation);
    c.processed_seq = c.joined_seq = seq;
    c.newest_commit_epoch = static_cast<std::uint64_t>(std::max<std::int64_t>(epoch, 0));
    c.left_behind = false;
    show_device_news(c, news, seq, true, contradicted);
    c.key_change = !trust::device_trust(*mls_).waiting(group.members()).empty();
    return;
  }
  throw Error("the conversation keeps changing; joining later");
}

}  // namespace kor::messenger
