// Call endpoints: joining a conversation's call with an SDP offer, answering
// the server's renegotiation offers (fetched by long polling), the call
// record, declining, leaving, and the ICE servers' TURN credentials.
//
// Every endpoint needs a session and membership of the conversation. A call
// starts with its first join and ends when its last participant leaves, or
// when a member declines a direct call nobody answered yet; the ended call
// becomes the conversation's "last_call" summary.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include "credentials.hpp"
#include "orgserver.hpp"
#include "route_helpers.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace kor::orgserver {

namespace {

using Req = httplib::Request;
using Res = httplib::Response;
using Lock = std::unique_lock<std::mutex>;

// Call times and TURN expiry use this clock, not the State's now_ms() that sign-in uses.
std::int64_t wall_ms() { return static_cast<std::int64_t>(util::now_ms()); }

// A placeholder session description the server offers or answers with.
std::string server_sdp(const std::string& type, int version) {
  return "v=0\r\no=korvale-test " + std::to_string(version) + " " + std::to_string(version) +
         " IN IP4 0.0.0.0\r\ns=" + type + "\r\nt=0 0\r\n";
}

std::string answer_to(Messaging& m, const std::string& offer) {
  // A configured answer_for hook supplies the answer; without one the placeholder is used, and it
  // ignores the offer.
  return m.answer_for ? m.answer_for(offer) : server_sdp("answer", 1);
}

// Both parts identify a participant, because one user may join the same call from two devices.
struct Caller {
  std::string user;
  std::string device;
};

// The signed-in caller with an active device, or the refusal already written.
std::optional<Caller> caller(OrgServer& server, const Req& req, Res& res) {
  // Locks st.mu itself further down and releases it on return. The mutex isn't recursive, so
  // handlers must call this before taking their own lock.
  auto user = server.session_user(req);
  if (!user) {
    OrgServer::refuse_unauthenticated(res);
    return std::nullopt;
  }
  std::string device = *OrgServer::device_of(req);
  State& st = server.state();
  std::lock_guard lock(st.mu);
  auto d = st.devices.find(device);
  if (d != st.devices.end() && d->second.status != "active") {
    OrgServer::refuse(res, 403, "device_not_active");
    return std::nullopt;
  }
  return Caller{*user, device};
}

// The body's "sdp" text, or the refusal written.
std::optional<std::string> sdp_of(const Req& req, Res& res) {
  auto body = object_body(req, res);
  if (!body) return std::nullopt;
  auto sdp = body->find("sdp");
  // A value of another type is refused like a missing one, so handlers can rely on having text.
  if (sdp == body->end() || !sdp->is_string()) {
    OrgServer::refuse(res, 400, "bad_request", "sdp");
    return std::nullopt;
  }
  return sdp->get<std::string>();
}

// The caller's own participant of the path's call, or the refusal written.
CallMember* own_participant(Conversation& c, const Req& req, Res& res, const Caller& who) {
  if (!c.call) {
    OrgServer::refuse(res, 404, "no_call");
    return nullptr;
  }
  // The second path group is the participant id, so this works only for routes that have one. The
  // pointer reaches into the participant list and is good until that list changes or the lock is
  // released.
  for (auto& p : c.call->participants)
    if (p.id == req.matches[2]) {
      // Someone else's participant gets the same 404 as an unknown id.
      if (p.user != who.user || p.device != who.device) break;
      return &p;
    }
  OrgServer::refuse(res, 404, "not_participant");
  return nullptr;
}

void changed(Messaging& m, Conversation& c) {
  // Call with st.mu held: the version and the conversation are shared, and the waiters woken here
  // re-check their conditions under that lock.
  c.changed_at = ++m.version;
  m.changed.notify_all();
}

// Every participant but `except` gets a new offer to answer.
void renegotiate(Messaging& m, ActiveCall& call, const std::string& except) {
  // Two devices that talk directly keep the session they agreed on.
  if (m.relay_two_party_calls && call.participants.size() <= 2) return;
  for (auto& p : call.participants) {
    if (p.id == except) continue;
    // The counter runs across the whole call. When a third device joins, the first two get n = 0
    // and n = 1, so their placeholder offers carry versions 2 and 3; version 1 is the join answer.
    // Offers queue up behind those not yet fetched.
    int n = call.offers_made++;
    p.offers.push_back(m.offer_for ? m.offer_for(n) : server_sdp("offer", n + 2));
  }
}

void end_call(Messaging& m, Conversation& c, const std::optional<std::string>& declined_by) {
  // Needs a running call. This refers into c.call, so the summary must be complete before the
  // reset below.
  const ActiveCall& call = *c.call;
  std::int64_t now = wall_ms();
  // answered_ms of 0 means nobody but the starter joined, and the duration is then 0. Otherwise it
  // is cut to whole seconds: 12900 ms gives 12.
  std::uint64_t duration = call.answered_ms ? static_cast<std::uint64_t>((now - call.answered_ms) / 1000) : 0;
  c.last_call = Json{{"id", call.id},
                     {"started_by", call.started_by},
                     {"answered", call.answered_ms != 0},
                     {"declined_by", declined_by ? Json(*declined_by) : Json(nullptr)},
                     {"duration", duration}};
  c.call.reset();
  changed(m, c);
}

}  // namespace

Json call_json(const Conversation& c) {
  // Becomes JSON null. Device ids are left out of the participant list below.
  if (!c.call) return nullptr;
  Json participants = Json::array();
  for (const auto& p : c.call->participants) participants.push_back(Json{{"id", p.id}, {"user", p.user}});
  return Json{{"id", c.call->id},
              {"kind", c.call->kind},
              {"started_by", c.call->started_by},
              {"answered", c.call->answered_ms != 0},
              {"participants", participants}};
}

std::pair<std::string, std::string> turn_credentials(const std::string& secret, const std::string& user,
                                                     std::int64_t expires_s) {
  // The expiry is part of the signed name, so a TURN server sharing the secret can check both
  // without a lookup. Expiry 1700000000 for user "u1" gives "1700000000:u1".
  std::string name = std::to_string(expires_s) + ":" + user;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  // SHA-1 fills 20 bytes of the larger buffer, so just len bytes are encoded, giving 28 characters
  // of standard base64.
  return {name, base64::encode_std(Bytes(mac, mac + len))};
}

void add_call_routes(OrgServer& server) {
  auto& http = server.http();

  http.Post(R"(/v1/conversations/([^/]+)/call/join)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    auto sdp = sdp_of(req, res);
    if (!sdp) return;
    State& st = server.state();
    // A unique_lock, because relay_join has to release it while waiting for the other device.
    Lock lock(st.mu);
    Messaging& m = st.messaging;
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    const std::string offer = *sdp;
    // A countdown per user: set to 2, it refuses the next two joins and lets the third through. It
    // runs before a call is created, so a refused join doesn't start one.
    if (auto refused = m.refuse_call_joins.find(who->user);
        refused != m.refuse_call_joins.end() && refused->second > 0) {
      --refused->second;
      return OrgServer::refuse(res, 409, "call_full");
    }
    if (!c->call) {
      ActiveCall call;
      call.id = "call-" + std::to_string(m.next_call++);
      // The first offer fixes the kind; later joiners with or without video don't change it.
      call.kind = offer.find("m=video") != std::string::npos ? "video" : "audio";
      call.started_by = who->user;
      call.started_ms = wall_ms();
      c->call = std::move(call);
    }
    ActiveCall& call = *c->call;
    if (call.participants.size() >= m.call_capacity) return OrgServer::refuse(res, 409, "call_full");
    CallMember p;
    // Calls and participants draw from one counter: at 7, a new call is call-7 and its first
    // participant starts with p8, followed by eight random hex digits.
    p.id = "p" + std::to_string(m.next_call++) + "-" + hex_encode(random_bytes(4));
    p.user = who->user;
    p.device = who->device;
    // Set once, when a user other than the starter joins. The starter's own second device doesn't
    // count as an answer.
    if (!call.answered_ms && who->user != call.started_by) call.answered_ms = wall_ms();
    call.participants.push_back(p);
    if (m.relay_two_party_calls && call.participants.size() <= 2) {
      // relay_join gives up the lock while it waits, so c and call may be gone afterwards; what
      // follows uses only local copies. The change is announced first so that others learn of the
      // call during the wait.
      std::string conversation = c->id;
      changed(m, *c);
      auto answer = relay_join(m, lock, conversation, p.id, offer);
      if (!answer) return OrgServer::refuse(res, 504, "call_unreachable");
      return OrgServer::reply(res, 200, Json{{"participant", p.id}, {"sdp", *answer}});
    }
    // The joiner is left out because its own answer goes back in this reply.
    renegotiate(m, call, p.id);
    changed(m, *c);
    OrgServer::reply(res, 200, Json{{"participant", p.id}, {"sdp", answer_to(m, offer)}});
  });

  http.Post(R"(/v1/conversations/([^/]+)/call/([^/]+)/answer)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    auto sdp = sdp_of(req, res);
    if (!sdp) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    CallMember* p = own_participant(*c, req, res, *who);
    if (!p) return;
    // Replaces an earlier answer. relay_join waits for this field to become non-empty, hence the
    // wake-up; the conversation's version stays as it is.
    p->answer = *sdp;
    st.messaging.changed.notify_all();
    res.status = 204;
  });

  http.Get(R"(/v1/conversations/([^/]+)/call/([^/]+)/signal)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    State& st = server.state();
    Lock lock(st.mu);
    Messaging& m = st.messaging;
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    if (!own_participant(*c, req, res, *who)) return;
    // Copied because the wait below releases the lock and the conversation may disappear
    // meanwhile.
    const std::string conversation = c->id;
    const std::string participant = req.matches[2];
    // The conversation and its call may change while this waits: look again.
    auto waiting = [&]() -> CallMember* {
      auto it = m.conversations.find(conversation);
      if (it == m.conversations.end() || !it->second.call) return nullptr;
      for (auto& p : it->second.call->participants)
        if (p.id == participant) return &p;
      return nullptr;
    };
    // Ends early on shutdown, when the participant has gone or when an offer is there. The result
    // isn't needed: the state is read again below, and a timeout shows as an empty queue and a
    // 204.
    m.changed.wait_for(lock, std::chrono::milliseconds(m.signal_wait_ms), [&] {
      CallMember* p = waiting();
      return m.closing || !p || !p->offers.empty();
    });
    CallMember* p = waiting();
    if (!p) return OrgServer::refuse(res, 404, "not_participant");
    if (p->offers.empty()) {
      res.status = 204;
      return;
    }
    // Hands out one offer per request, oldest first; any others wait for the next poll.
    std::string offer = p->offers.front();
    p->offers.erase(p->offers.begin());
    OrgServer::reply(res, 200, Json{{"sdp", offer}});
  });

  http.Get(R"(/v1/conversations/([^/]+)/call)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    if (!c->call) {
      res.status = 204;
      return;
    }
    OrgServer::reply(res, 200, call_json(*c));
  });

  http.Post(R"(/v1/conversations/([^/]+)/call/decline)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    if (!c->call) return OrgServer::refuse(res, 404, "no_call");
    // A direct call nobody answered ends; in a group the others go on.
    if (c->kind == "direct" && !c->call->answered_ms && who->user != c->call->started_by)
      end_call(st.messaging, *c, who->user);
    // Also the answer when nothing ended, as for a group, an answered call or the starter
    // declining; no decline is recorded then.
    res.status = 204;
  });

  http.Post(R"(/v1/conversations/([^/]+)/call/([^/]+)/leave)", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    Messaging& m = st.messaging;
    Conversation* c = member_conversation(st, req, res, who->user);
    if (!c) return;
    CallMember* p = own_participant(*c, req, res, *who);
    if (!p) return;
    // Copied because erase_if shifts the elements, so p->id could already be another participant's
    // while the comparison is still running.
    const std::string gone = p->id;
    std::erase_if(c->call->participants, [&](const CallMember& x) { return x.id == gone; });
    // Two devices that talk directly have nothing left to say once one of a
    // direct conversation's two has gone.
    bool alone = m.relay_two_party_calls && c->kind == "direct" && c->call->participants.size() == 1;
    if (c->call->participants.empty() || alone) {
      // Nobody declined, so the summary's declined_by is null even if the call was never answered.
      end_call(m, *c, std::nullopt);
    } else {
      // The one leaving is already off the list, so the offers go to those who remain. With
      // relaying on and two or fewer left, renegotiate makes none.
      renegotiate(m, *c->call, "");
      changed(m, *c);
    }
    res.status = 204;
  });

  http.Get("/v1/calls/ice", [&server](const Req& req, Res& res) {
    auto who = caller(server, req, res);
    if (!who) return;
    State& st = server.state();
    std::lock_guard lock(st.mu);
    // Expiry is in whole seconds: at 1700000000500 ms with a lifetime of 600 it is 1700000600. The
    // reply also gives the lifetime, so the client need not parse the name.
    std::int64_t expires = wall_ms() / 1000 + st.messaging.turn_ttl_s;
    auto [name, password] = turn_credentials(st.messaging.turn_secret, who->user, expires);
    OrgServer::reply(res, 200,
                     Json{{"username", name}, {"credential", password}, {"ttl", st.messaging.turn_ttl_s}});
  });
}

}  // namespace kor::orgserver
