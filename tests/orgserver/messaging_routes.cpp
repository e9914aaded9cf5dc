// Messaging endpoints: conversations and members, the MLS group bookkeeping
// (the first published group wins, later ones get "epoch_conflict"; commits
// and external commits must name the current epoch and raise it; a GroupInfo
// must be signed by the posting device and an external commit join it, else
// 403 "not_the_sender"; GroupInfos and commits must be of the conversation's
// group at the epoch they claim, else 409 "wrong_group"), message pages, the long-polled change feed, read
// marks, presence and directory.
//
// Every endpoint needs a session; refusals: 401 "unauthenticated" or
// "session_expired", 403 "device_not_active" or "not_member".
#include <algorithm>
#include <chrono>

#include "orgserver.hpp"
#include "route_helpers.hpp"
#include "util/clock.hpp"

namespace kor::orgserver {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;
using Lock = std::unique_lock<std::mutex>;

// Who calls: the session's user, or the refusal already written.
std::optional<std::string> caller(OrgServer& server, const Req& req, Res& res) {
  // Locks the state itself, and std::mutex is not recursive, so handlers call this before they
  // take st.mu. On nullopt the response is already filled in and the handler just returns.
  if (auto user = server.session_user(req)) {
    State& st = server.state();
    std::lock_guard lock(st.mu);
    auto d = st.devices.find(*OrgServer::device_of(req));
    // A session whose device the state does not list passes; a listed device must be "active".
    if (d != st.devices.end() && d->second.status != "active") {
      OrgServer::refuse(res, 403, "device_not_active");
      return std::nullopt;
    }
    // Each accepted request of any messaging endpoint counts as a sign of life, which
    // presence_state compares with the online window.
    st.messaging.seen_ms[*user] = st.now_ms();
    return user;
  }
  // No valid session: look the token up again to tell one that has run out, which gets
  // "session_expired", from one that is unknown or missing.
  State& st = server.state();
  std::lock_guard lock(st.mu);
  std::string header = req.get_header_value("Authorization");
  const std::string prefix = "KorSession ";
  if (header.rfind(prefix, 0) == 0) {
    auto it = st.sessions.find(header.substr(prefix.size()));
    if (it != st.sessions.end() && it->second.expires_ms <= st.now_ms()) {
      OrgServer::refuse(res, 401, "session_expired");
      return std::nullopt;
    }
  }
  OrgServer::refuse(res, 401, "unauthenticated");
  return std::nullopt;
}

// Gives the conversation the next number of the one version counter shared by all conversations,
// then wakes the long polls. At version 41 the changed conversation gets 42, so a client that
// asked since 41 sees it. Needs st.mu held, as do the other helpers here that read or change the
// state.
void bump(Messaging& m, Conversation& c) {
  c.changed_at = ++m.version;
  m.changed.notify_all();
}

// Scans the participants of each running call, so a user counts as in a call as soon as one of
// their devices takes part.
bool in_call(const State& st, const std::string& user) {
  for (const auto& [id, c] : st.messaging.conversations) {
    if (!c.call) continue;
    for (const auto& p : c.call->participants)
      if (p.user == user) return true;
  }
  return false;
}

// What the others see of a user: "offline" while the user appears offline or
// has no live session seen lately (signed out, or the client is gone); else
// "in_call" during a call, else the chosen status ("available" when none).
std::string presence_state(const State& st, const std::string& user) {
  auto chosen = st.messaging.presence.find(user);
  std::string status = chosen != st.messaging.presence.end() ? chosen->second : "";
  // Tested before calls and sessions, so that a user who appears offline is not given away by
  // being in a call.
  if (status == "invisible") return "offline";
  auto seen = st.messaging.seen_ms.find(user);
  // Both conditions are needed: a session may stay valid long after the client is gone, and a
  // recent request may come from a session that has since been ended. The window includes its last
  // millisecond.
  bool recent = seen != st.messaging.seen_ms.end() && st.now_ms() - seen->second <= st.messaging.online_window_ms;
  bool session = std::any_of(st.sessions.begin(), st.sessions.end(), [&](const auto& s) {
    return s.second.user_id == user && s.second.expires_ms > st.now_ms();
  });
  if (!recent || !session) return "offline";
  if (in_call(st, user)) return "in_call";
  return status.empty() ? "available" : status;
}

bool is_member(const Conversation& c, const std::string& user) {
  return std::find(c.members.begin(), c.members.end(), user) != c.members.end();
}

// Builds the conversation as the sync answer shows it to one device: "in_group" depends on the
// asking device, the rest is the same for every member. A member without a read mark gets 0, and a
// user id missing from the state gets empty names.
Json describe(const State& st, const Conversation& c, const std::string& device) {
  Json members = Json::array();
  for (const auto& uid : c.members) {
    auto u = st.users.find(uid);
    auto r = c.read_seq.find(uid);
    members.push_back(Json{{"user_id", uid},
                           {"username", u != st.users.end() ? u->second.username : ""},
                           {"display_name", u != st.users.end() ? u->second.display_name : ""},
                           {"role", uid == c.created_by ? "owner" : "member"},
                           {"read_seq", r != c.read_seq.end() ? r->second : 0}});
  }
  // The names the group's devices were enrolled under, where known.
  Json names = Json::object();
  for (const auto& d : c.group_devices)
    if (auto it = st.devices.find(d); it != st.devices.end() && !it->second.name.empty()) names[d] = it->second.name;
  return Json{{"id", c.id},
              {"kind", c.kind},
              {"name", c.name},
              {"topic", c.topic},
              {"created_by", c.created_by},
              {"epoch", c.epoch},
              {"last_seq", c.last_seq},
              {"members", members},
              {"in_group", c.group_devices.count(device) != 0 && !st.messaging.denied_devices.count(device)},
              {"group_devices", Json(std::vector<std::string>(c.group_devices.begin(), c.group_devices.end()))},
              {"pending_removals", c.pending_removals},
              {"call", call_json(c)},
              {"last_call", c.last_call},
              {"device_names", names}};
}

// Answers -1 for a missing or non-integer member, a value that no existing group's epoch equals,
// so a request without an epoch conflicts once there is a group.
std::int64_t int_of(const Json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

// A missing member and one that is not a string both give the empty string, so callers need no
// separate type check.
std::string text_of(const Json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The condition a long poll waits for. It must match what the sync answer lists, conversations and
// left ones alike, or a poll would wake with nothing to tell or sleep through a change.
bool has_changes(const Messaging& m, const std::string& user, std::int64_t since) {
  for (const auto& [id, c] : m.conversations)
    if (c.changed_at > since && is_member(c, user)) return true;
  if (auto l = m.left.find(user); l != m.left.end())
    for (const auto& [id, v] : l->second)
      if (v > since) return true;
  return false;
}

// True when what the device posts speaks for it (or the switch says not to look).
bool speaks_for(const Messaging& m, const std::optional<std::string>& identity, const std::string& user,
                const std::string& device) {
  // The identity read from the MLS data must be exactly "user:device", for example "u1:d7". An
  // identity that could not be read is nullopt and compares unequal, so it is refused.
  return m.unchecked_joins || identity == user + ":" + device;
}

// True when the MLS message (standard base64) is of the conversation's group
// at `epoch`, or a hostile switch takes anything: a server that hands out a
// GroupInfo of its own making takes the joins into it as well.
bool of_group(const Messaging& m, const Conversation& c, const std::string& message, std::int64_t epoch) {
  if (m.unchecked_groups || m.forged_group_infos.count(c.id)) return true;
  // The conversation id doubles as the MLS group id, so a message made for another conversation
  // fails here even when its epoch fits.
  auto place = group_place(message);
  return place && place->group_id == c.id && place->epoch == epoch;
}

// A commit made at an epoch the group has left is taken after all when no
// change since stands: one made by a user who is no longer a member, or a
// device's join, that no member but its own user followed. Nobody followed
// them (a member's device cannot apply a commit of a group of her own, nor a
// join into one), the members go on from the group they still hold, and a
// device whose join is set aside is told it is in no group, and joins again.
void set_aside_changes_of_removed(Conversation& c, std::int64_t epoch) {
  // Each step keeps the state from before its commit. With steps at epochs 5 and 6 and the group
  // now at 7, a commit made at 5 starts the check at step 5 and covers both.
  auto from = std::find_if(c.steps.begin(), c.steps.end(), [&](const Conversation::GroupStep& s) { return s.epoch == epoch; });
  if (from == c.steps.end()) return;
  // One step that stands keeps them all, since later steps build on earlier ones. A member's
  // ordinary commit stands by itself; a join stands only once a member other than the joining user
  // has followed it.
  if (std::any_of(from, c.steps.end(), [&](const Conversation::GroupStep& s) {
        return (is_member(c, s.user) && !s.external) ||
               std::any_of(s.followers.begin(), s.followers.end(),
                           [&](const std::string& u) { return is_member(c, u) && !(s.external && u == s.user); });
      }))
    return;
  // Goes back to the state before the first dropped step. The dropped commits stay in the message
  // list and last_seq is not lowered, so sequence numbers already handed out are not used twice.
  c.epoch = from->epoch;
  c.group_info = from->group_info;
  c.group_devices = from->group_devices;
  c.steps.erase(from, c.steps.end());
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 letters, stay as they are and
// match just in their exact form.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

// Only marks the device for removal in each group that holds it. It stays in group_devices until a
// commit names it under "removed", because the server cannot change an MLS group itself. Groups
// where it is already marked are skipped, so a second call adds no duplicate and wakes nobody.
void Messaging::give_up_places_of(const std::string& device) {
  for (auto& [id, c] : conversations) {
    if (!c.group_devices.count(device) ||
        std::find(c.pending_removals.begin(), c.pending_removals.end(), device) != c.pending_removals.end())
      continue;
    c.pending_removals.push_back(device);
    bump(*this, c);
  }
}

void add_messaging_routes(OrgServer& server) {
  auto& http = server.http();

  http.Get("/v1/sync", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    std::int64_t since = 0;
    try {
      // A missing parameter reads as an empty string, on which stoll throws, so "since" is
      // required.
      since = std::stoll(req.get_param_value("since"));
    } catch (const std::exception&) {
      return OrgServer::refuse(res, 400, "bad_request", "since");
    }
    const std::string device = *OrgServer::device_of(req);
    State& st = server.state();
    Lock lock(st.mu);
    Messaging& m = st.messaging;
    if (req.get_param_value("wait") == "1") {
      // Waiting releases st.mu, so other requests can make the change awaited here. The condition
      // is checked again on each wake-up, since changes elsewhere notify too. When the time runs
      // out the answer is sent all the same, with empty lists, and the client asks again.
      m.changed.wait_for(lock, std::chrono::milliseconds(m.long_poll_ms),
                         [&] { return m.closing || has_changes(m, *user, since); });
    }
    Json convs = Json::array();
    for (const auto& [id, c] : m.conversations)
      if (c.changed_at > since && is_member(c, *user)) convs.push_back(describe(st, c, device));
    Json left = Json::array();
    if (auto l = m.left.find(*user); l != m.left.end())
      for (const auto& [id, v] : l->second)
        if (v > since) left.push_back(id);
    // The version is read under the same lock as the lists, so a client that sends it back as its
    // next "since" misses no change and gets none twice.
    OrgServer::reply(res, 200, Json{{"version", m.version}, {"conversations", convs}, {"left", left}});
  });

  http.Post("/v1/conversations", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation c;
    // The counter keeps ids apart within a run and is used up even if the request is refused
    // below. With counter 3 at 1700000012345 ms the id is "c3-12345".
    c.id = "c" + std::to_string(st.messaging.next_id++) + "-" + std::to_string(util::now_ms() % 100000);
    c.kind = text_of(*body, "kind");
    c.name = text_of(*body, "name");
    c.topic = text_of(*body, "topic");
    c.created_by = *user;
    c.members.push_back(*user);
    if (body->contains("members") && (*body)["members"].is_array()) {
      for (const auto& m : (*body)["members"]) {
        // One unknown user refuses the whole request; nothing is stored yet, because the
        // conversation is still a local value.
        if (!m.is_string() || !st.users.count(m.get<std::string>()))
          return OrgServer::refuse(res, 400, "unknown_user", "members");
        if (!is_member(c, m.get<std::string>())) c.members.push_back(m.get<std::string>());
      }
    }
    // Counted after the caller was added and duplicates dropped: a direct conversation naming only
    // the caller has one member and is refused.
    if (c.kind == "direct" && c.members.size() != 2) return OrgServer::refuse(res, 400, "invalid_members", "members");
    if (c.kind == "direct" && !st.messaging.second_directs)
      // A pair has one direct conversation: a second start gets that one.
      for (const auto& [id, other] : st.messaging.conversations)
        if (other.kind == "direct" && other.members.size() == 2 &&
            std::is_permutation(other.members.begin(), other.members.end(), c.members.begin()))
          return OrgServer::reply(res, 200, Json{{"id", id}});
    // The key is read from c.id before the assignment moves c's contents away; from here on only
    // stored may be used.
    Conversation& stored = st.messaging.conversations[c.id] = std::move(c);
    bump(st.messaging, stored);
    OrgServer::reply(res, 200, Json{{"id", stored.id}});
  });

  http.Post(R"(/v1/conversations/([^/]+)/group)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    State& st = server.state();
    Lock lock(st.mu);
    Messaging& m = st.messaging;
    // While the switch is set, posts are counted and parked here, and the notification lets
    // whoever watches the count notice. Waiting releases the lock, and closing ends the wait so
    // that a stopping server is not held up.
    if (m.hold_group_posts) {
      ++m.held_group_posts;
      m.changed.notify_all();
      m.changed.wait(lock, [&] { return !m.hold_group_posts || m.closing; });
    }
    // Looked up only after the wait, because membership and the group itself may have changed
    // while the lock was free.
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    // An epoch below 0 means no group yet. Of two devices that post at once, the first sets epoch
    // 0 and the second is refused here.
    if (c->epoch >= 0) return OrgServer::refuse(res, 409, "epoch_conflict", std::nullopt, "the group exists");
    if (!speaks_for(m, group_info_signer(text_of(*body, "group_info")), *user, *OrgServer::device_of(req)))
      return OrgServer::refuse(res, 403, "not_the_sender", "group_info");
    if (!of_group(m, *c, text_of(*body, "group_info"), 0))
      return OrgServer::refuse(res, 409, "wrong_group", "group_info");
    c->epoch = 0;
    c->group_info = text_of(*body, "group_info");
    // The group starts with the posting device alone; others, even the same user's, come in by an
    // external commit.
    c->group_devices = {*OrgServer::device_of(req)};
    bump(m, *c);
    OrgServer::reply(res, 200, Json{{"epoch", 0}});
  });

  http.Get(R"(/v1/conversations/([^/]+)/group-info)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    if (c->epoch < 0) return OrgServer::refuse(res, 404, "no_group");
    auto forged = st.messaging.forged_group_infos.find(c->id);
    // An empty forged_for means the forged GroupInfo goes to every device; otherwise only the
    // listed ones get it and the rest see the real one.
    const bool targeted =
        st.messaging.forged_for.empty() || st.messaging.forged_for.count(*OrgServer::device_of(req)) != 0;
    const std::string& info =
        forged != st.messaging.forged_group_infos.end() && targeted ? forged->second : c->group_info;
    // The epoch is the conversation's real one even when the GroupInfo is forged.
    OrgServer::reply(res, 200, Json{{"epoch", c->epoch}, {"group_info", info}});
  });

  http.Put(R"(/v1/conversations/([^/]+)/group-info)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    if (st.messaging.refuse_group_info_puts > 0) {
      --st.messaging.refuse_group_info_puts;
      return OrgServer::refuse(res, 503, "unavailable");
    }
    // Only the current epoch is taken, so a GroupInfo that arrives after someone else's next
    // commit cannot replace a newer one.
    if (int_of(*body, "epoch") != c->epoch) return OrgServer::refuse(res, 409, "epoch_conflict");
    const std::string device = *OrgServer::device_of(req);
    if (!st.messaging.unchecked_joins && !c->group_devices.count(device))
      return OrgServer::refuse(res, 403, "not_in_group");
    if (!speaks_for(st.messaging, group_info_signer(text_of(*body, "group_info")), *user, device))
      return OrgServer::refuse(res, 403, "not_the_sender", "group_info");
    if (!of_group(st.messaging, *c, text_of(*body, "group_info"), c->epoch))
      return OrgServer::refuse(res, 409, "wrong_group", "group_info");
    // An ordinary commit raises the epoch but leaves the stored GroupInfo alone, so the committing
    // device brings the new one here. No version is raised: the GroupInfo is not part of the sync
    // answer.
    c->group_info = text_of(*body, "group_info");
    res.status = 204;
  });

  http.Post(R"(/v1/conversations/([^/]+)/commits)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    const std::string device = *OrgServer::device_of(req);
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Messaging& m = st.messaging;
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    // Gives the answer of a real conflict a set number of times, without touching the group.
    if (m.refuse_commits > 0) {
      --m.refuse_commits;
      return OrgServer::refuse(res, 409, "epoch_conflict");
    }
    const std::int64_t epoch = int_of(*body, "epoch");
    bool external = body->value("external", false);
    const std::string commit = text_of(*body, "commit");
    // The commit is checked against its group before anything is rolled back, so one that would be
    // refused as "wrong_group" anyway cannot undo the changes of others. Joins never roll back.
    if (m.set_aside_changes && !external && epoch >= 0 && epoch < c->epoch && of_group(m, *c, commit, epoch)) {
      Conversation kept = *c;
      set_aside_changes_of_removed(*c, epoch);
      // The rolled-back group may not hold the posting device. The copy then restores everything,
      // and the old epoch is refused as a conflict just below.
      if (!c->group_devices.count(device)) *c = std::move(kept);  // not a member's device then either
    }
    if (c->epoch < 0 || epoch != c->epoch) return OrgServer::refuse(res, 409, "epoch_conflict");
    // Taken before the group is changed, because set_aside_changes_of_removed needs the state from
    // before this commit to return to.
    Conversation::GroupStep step{c->epoch, c->group_info, c->group_devices, *user, {}, external};
    if (external) {
      // Nobody joins under another device's name, nor leaves a GroupInfo
      // signed by another.
      if (!speaks_for(m, external_joiner(commit), *user, device))
        return OrgServer::refuse(res, 403, "not_the_sender", "commit");
      if (!speaks_for(m, group_info_signer(text_of(*body, "group_info")), *user, device))
        return OrgServer::refuse(res, 403, "not_the_sender", "group_info");
      // A commit of the conversation's group at its epoch, leaving a GroupInfo
      // of that group at the next one.
      if (!of_group(m, *c, commit, epoch)) return OrgServer::refuse(res, 409, "wrong_group", "commit");
      // The commit is made at the current epoch and its GroupInfo describes the group after it: a
      // join at epoch 4 must bring a GroupInfo of epoch 5.
      if (!of_group(m, *c, text_of(*body, "group_info"), epoch + 1))
        return OrgServer::refuse(res, 409, "wrong_group", "group_info");
      // The group is changed only after all refusals for a join have passed, so a refused one
      // leaves nothing behind.
      c->group_devices.insert(device);
      c->group_info = text_of(*body, "group_info");
    } else if (!c->group_devices.count(device)) {
      return OrgServer::refuse(res, 403, "not_in_group");
    } else if (!of_group(m, *c, commit, epoch)) {
      return OrgServer::refuse(res, 409, "wrong_group", "commit");
    }
    // Committing at this epoch shows that the user has followed all earlier steps. It comes before
    // the new step is added, so that nobody is counted as a follower of their own commit.
    for (auto& s : c->steps) s.followers.insert(*user);
    c->steps.push_back(std::move(step));
    if (body->contains("removed") && (*body)["removed"].is_array())
      for (const auto& d : (*body)["removed"])
        if (d.is_string()) {
          // A removed device leaves both lists, which completes a removal that was pending. Ids
          // that are not in the group are ignored.
          c->group_devices.erase(d.get<std::string>());
          std::erase(c->pending_removals, d.get<std::string>());
        }
    ++c->epoch;
    // Commits share one sequence with the messages, so a client reading the pages meets each
    // commit exactly where the epoch changed.
    StoredMessage msg{++c->last_seq, "commit", *user, device, text_of(*body, "commit")};
    c->messages.push_back(msg);
    bump(m, *c);
    OrgServer::reply(res, 200, Json{{"seq", msg.seq}, {"epoch", c->epoch}});
  });

  http.Post(R"(/v1/conversations/([^/]+)/messages)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    const std::string device = *OrgServer::device_of(req);
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Messaging& m = st.messaging;
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    if (m.refuse_message_posts > 0) {
      --m.refuse_message_posts;
      return OrgServer::refuse(res, 409, "epoch_conflict");
    }
    // A message must be of the current epoch: one encrypted before a commit that got in first is
    // refused, and the sender has to catch up and encrypt it again.
    if (int_of(*body, "epoch") != c->epoch) return OrgServer::refuse(res, 409, "epoch_conflict");
    if (!c->group_devices.count(device)) return OrgServer::refuse(res, 403, "not_in_group");
    if (m.hold_message_posts > 0) {
      --m.hold_message_posts;
      // Held back with sequence 0 and kept out of the conversation, so no number is used up and no
      // other member is told.
      m.held_messages.push_back({c->id, StoredMessage{0, "application", *user, device, text_of(*body, "payload")}});
      // Announces 16 bytes and then gives up without writing any, so the sender's request breaks
      // off and it cannot tell whether the message was taken.
      res.set_content_provider(16, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    StoredMessage msg{++c->last_seq, "application", *user, device, text_of(*body, "payload")};
    c->messages.push_back(msg);
    // Posting at the current epoch proves that this user holds the group as all steps left it, so
    // changes they followed can no longer be set aside while they are a member.
    for (auto& s : c->steps) s.followers.insert(*user);
    bump(m, *c);
    OrgServer::reply(res, 200, Json{{"seq", msg.seq}});
  });

  http.Get(R"(/v1/conversations/([^/]+)/messages)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    std::int64_t after = 0;
    std::int64_t limit = 200;
    try {
      if (req.has_param("after")) after = std::stoll(req.get_param_value("after"));
      // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 1000 becomes 200.
      if (req.has_param("limit")) limit = std::clamp<std::int64_t>(std::stoll(req.get_param_value("limit")), 1, 200);
    } catch (const std::exception&) {
      return OrgServer::refuse(res, 400, "bad_request");
    }
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    Json list = Json::array();
    if (st.messaging.list_ignores_after) after = 0;
    for (const auto& msg : c->messages) {
      // "after" is exclusive, so a client passes the last sequence number it has: after=5 starts
      // at 6.
      if (msg.seq <= after) continue;
      if (static_cast<std::int64_t>(list.size()) >= limit) break;
      StoredMessage served = msg;
      if (auto bad = st.messaging.bad_copies.find({c->id, msg.seq}); bad != st.messaging.bad_copies.end()) {
        served = bad->second;
        auto serves = st.messaging.bad_copy_serves.find(bad->first);
        // Without a counter the bad copy is served once. With a counter of 3 it goes out three
        // times, falling to 2, 1 and 0, and the real message follows from then on. The counter is
        // looked up before the copy is erased, because its key is read from that entry.
        if (serves == st.messaging.bad_copy_serves.end() || --serves->second <= 0) {
          st.messaging.bad_copies.erase(bad);
          if (serves != st.messaging.bad_copy_serves.end()) st.messaging.bad_copy_serves.erase(serves);
        }
      }
      // The real sequence number is kept even for a bad copy, so paging goes on undisturbed.
      list.push_back(Json{{"seq", msg.seq},
                          {"kind", served.kind},
                          {"sender_user", served.sender_user},
                          {"sender_device", served.sender_device},
                          {"payload", served.payload}});
    }
    OrgServer::reply(res, 200, Json{{"messages", list}});
  });

  http.Delete(R"(/v1/conversations/([^/]+)/members/([^/]+))", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    const std::string gone = req.matches[2];
    // Members may leave by themselves; only the creator may take out somebody else.
    if (gone != *user && c->created_by != *user) return OrgServer::refuse(res, 403, "forbidden");
    if (!is_member(*c, gone)) return OrgServer::refuse(res, 404, "not_found");
    std::erase(c->members, gone);
    // Membership ends at once, but the user's devices still hold the MLS group. They are listed as
    // pending until a remaining member's commit removes them.
    for (const auto& [id, d] : st.devices)
      if (d.user_id == gone && c->group_devices.count(id) &&
          std::find(c->pending_removals.begin(), c->pending_removals.end(), id) == c->pending_removals.end())
        c->pending_removals.push_back(id);
    bump(st.messaging, *c);
    // The user no longer sees the conversation's change as a member, so the departure is recorded
    // under the version bump just made. Pollers it woke cannot look before the lock is released,
    // so they find the entry.
    st.messaging.left[gone][c->id] = st.messaging.version;
    res.status = 204;
  });

  http.Post(R"(/v1/conversations/([^/]+)/read)", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, *user);
    if (!c) return;
    // A mark cannot pass the newest message: with last_seq 12, a request for 99 sets 12. A missing
    // "seq" is -1 and changes nothing.
    std::int64_t seq = std::min(int_of(*body, "seq"), c->last_seq);
    auto& mark = c->read_seq[*user];
    // Marks only move forward, so a late request from a second device neither lowers the mark nor
    // wakes the other members.
    if (seq > mark) {
      mark = seq;
      bump(st.messaging, *c);
    }
    res.status = 204;
  });

  http.Put("/v1/me/presence", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    auto body = object_body(req, res);
    if (!body) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // Stored as sent, without a check against known states. An empty or missing status clears the
    // choice, which presence_state shows as "available".
    st.messaging.presence[*user] = text_of(*body, "status");
    res.status = 204;
  });

  http.Get("/v1/presence", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Json users = Json::object();
    for (const auto& [id, u] : st.users) users[id] = presence_state(st, id);
    auto mine = st.messaging.presence.find(*user);
    // "mine" is the caller's own choice, untouched by the rules for others, so a client can show
    // "invisible" while "users" says "offline". "in_call" is given separately for the same reason.
    OrgServer::reply(res, 200,
                     Json{{"users", users},
                          {"mine", mine != st.messaging.presence.end() ? mine->second : ""},
                          {"in_call", in_call(st, *user)}});
  });

  http.Get("/v1/directory", [&server](const Req& req, Res& res) {
    auto user = caller(server, req, res);
    if (!user) return;
    std::string q = lower(req.get_param_value("q"));
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Json users = Json::array();
    for (const auto& [id, u] : st.users) {
      // An empty query lists everybody; otherwise a match anywhere in the username or the display
      // name is enough.
      if (!q.empty() && lower(u.username).find(q) == std::string::npos &&
          lower(u.display_name).find(q) == std::string::npos)
        continue;
      users.push_back(Json{{"id", id},
                           {"username", u.username},
                           {"display_name", u.display_name},
                           {"department", ""},
                           {"job_title", ""},
                           {"avatar_at", nullptr}});
    }
    OrgServer::reply(res, 200, Json{{"users", users}});
  });
}

}  // namespace kor::orgserver
