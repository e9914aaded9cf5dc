// One direct conversation per pair of people. When two people start one
// with each other at the same moment, or a server makes a second one for
// them, both devices take the one with the lowest id as the pair's home:
// each device sends its own messages of the other ("the twin") again in the
// home, under their ids, and the twin leaves the list once the home shows
// everything it holds.
#include <algorithm>

#include "messenger/messenger.hpp"
#include "mls/crypto.hpp"
#include "util/clock.hpp"

namespace kor::messenger {

std::optional<std::string> direct_partner(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct" || info.members.size() != 2) return std::nullopt;
  const std::string& a = info.members[0].user_id;
  const std::string& b = info.members[1].user_id;
  if (a == b) return std::nullopt;
  if (a == own_user) return b;
  if (b == own_user) return a;
  return std::nullopt;
}

std::map<std::string, std::string> direct_homes(const LocalStore& s, const std::string& own_user) {
  std::map<std::string, std::string> homes;
  for (const auto& [id, c] : s.conversations) {
    if (!c.info) continue;
    auto partner = direct_partner(*c.info, own_user);
    if (!partner) continue;
    auto [at, added] = homes.emplace(*partner, id);
    if (!added && id < at->second) at->second = id;
  }
  return homes;
}

bool shown_in_home(const LocalConversation& twin, const LocalConversation& home) {
  if (!twin.unsent.empty()) return false;
  return std::all_of(twin.messages.begin(), twin.messages.end(), [&](const ChatMessage& m) {
    if (m.deleted || (m.kind != "text" && m.kind != "file")) return true;
    return std::any_of(home.messages.begin(), home.messages.end(),
                       [&](const ChatMessage& h) { return h.id == m.id && h.sender_user == m.sender_user; });
  });
}

std::optional<std::string> hidden_in(const LocalStore& s, const std::map<std::string, std::string>& homes,
                                     const std::string& conversation, const std::string& own_user) {
  auto c = s.conversations.find(conversation);
  if (c == s.conversations.end() || !c->second.info) return std::nullopt;
  auto partner = direct_partner(*c->second.info, own_user);
  if (!partner) return std::nullopt;
  const std::string& home = homes.at(*partner);
  if (home == conversation || !shown_in_home(c->second, s.conversations.at(home))) return std::nullopt;
  return home;
}

std::optional<std::string> Messenger::known_direct(const std::string& other) const {
  std::lock_guard lock(store_mu_);
  auto homes = direct_homes(store_, user_id_);
  auto it = homes.find(other);
  if (it == homes.end()) return std::nullopt;
  return it->second;
}

bool Messenger::group_of_pair(const std::string& conversation, const std::string& partner) {
  std::lock_guard lock(mls_mu_);
  try {
    const mls::Group& group = mls::load_group(*mls_, mls::group_id_of(conversation));
    if (!group.is_active()) return false;
    for (const auto& m : group.members()) {
      auto identity = mls::credential_identity(m.credential);
      if (!identity) return false;
      const std::string user = mls::user_of_identity(*identity);
      if (user != user_id_ && user != partner) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Messenger::move_twins_home() {
  struct Twin {
    std::string id, home, partner;
  };
  std::vector<Twin> twins = with_store([&](const LocalStore& s) {
    std::vector<Twin> out;
    auto homes = direct_homes(s, user_id_);
    for (const auto& [id, c] : s.conversations) {
      auto partner = c.info ? direct_partner(*c.info, user_id_) : std::nullopt;
      if (partner && homes.at(*partner) != id) out.push_back({id, homes.at(*partner), *partner});
    }
    return out;
  });
  const auto now = static_cast<std::int64_t>(util::now_ms());
  for (const auto& t : twins) {
    // Nothing goes to a group that holds anyone but the two of them.
    if (!group_of_pair(t.home, t.partner)) continue;
    std::lock_guard lock(store_mu_);
    auto from_it = store_.conversations.find(t.id), to_it = store_.conversations.find(t.home);
    if (from_it == store_.conversations.end() || to_it == store_.conversations.end()) continue;
    LocalConversation &from = from_it->second, &to = to_it->second;
    auto in_home = [&](const std::string& id) {
      return std::any_of(to.messages.begin(), to.messages.end(),
                         [&](const ChatMessage& m) { return m.mine && m.id == id; }) ||
             std::any_of(to.unsent.begin(), to.unsent.end(), [&](const Unsent& u) { return u.id == id; });
    };
    // Own messages not made into an MLS message yet move as they are.
    for (auto u = from.unsent.begin(); u != from.unsent.end();) {
      auto m = std::find_if(from.messages.begin(), from.messages.end(),
                            [&](const ChatMessage& x) { return x.mine && x.seq == 0 && x.id == u->id; });
      if (!u->wire.empty() || posting_.count(u->id) || m == from.messages.end()) {
        ++u;
        continue;
      }
      if (!in_home(u->id)) {
        to.messages.push_back(*m);
        to.unsent.push_back(*u);
      }
      from.messages.erase(m);
      u = from.unsent.erase(u);
    }
    // Those that went out in the twin go out again in the home.
    for (const auto& m : from.messages) {
      if (!m.mine || m.seq == 0 || m.deleted || (m.kind != "text" && m.kind != "file") || in_home(m.id)) continue;
      std::uint32_t keep_for = 0;
      if (m.expires_at) {
        if (*m.expires_at <= now) continue;
        keep_for = static_cast<std::uint32_t>((*m.expires_at - now + 999) / 1000);
      }
      ChatMessage copy = m;
      copy.seq = 0;
      copy.edited = false;
      copy.reactions.clear();
      to.unsent.push_back(Unsent::of(m.id, message_payload(m), keep_for));
      to.messages.push_back(std::move(copy));
    }
  }
}

}  // namespace kor::messenger
