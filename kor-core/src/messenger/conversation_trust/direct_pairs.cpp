// Direct conversations of one pair of people. A new start opens the pair's
// conversation when there is one; where there are several all the same
// (made by another client or by a server), each stays what it is: its
// messages are written, encrypted and read in it alone, and the list tells
// them apart by when each started. An older version of this program sent
// messages again from one into another; what it left is sorted out here.
#include <algorithm>

#include "messenger/messenger.hpp"

namespace kor::messenger {

namespace {

// A text or file message whose sending device is proven (this device's own
// are): what the older version copied, and what a device the server made
// up, even under this user's name, cannot pass off as a copy.
bool text_or_file(const ChatMessage& m) { return (m.kind == "text" || m.kind == "file") && m.verified; }

std::int64_t read_mark(const ConversationInfo& info, const std::string& own_user) {
  for (const auto& m : info.members)
    if (m.user_id == own_user) return m.read_seq;
  return 0;
}

}  // namespace

std::optional<std::string> direct_partner(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct" || info.members.size() != 2) return std::nullopt;
  const std::string& a = info.members[0].user_id;
  const std::string& b = info.members[1].user_id;
  if (a == b) return std::nullopt;
  if (a == own_user) return b;
  if (b == own_user) return a;
  return std::nullopt;
}

std::map<std::string, std::vector<std::string>> shared_partners(const LocalStore& s, const std::string& own_user) {
  std::map<std::string, std::vector<std::string>> by_partner;
  for (const auto& [id, c] : s.conversations)
    if (c.info)
      if (auto partner = direct_partner(*c.info, own_user)) by_partner[*partner].push_back(id);
  std::erase_if(by_partner, [](const auto& p) { return p.second.size() < 2; });
  for (auto& [partner, ids] : by_partner) std::sort(ids.begin(), ids.end());
  return by_partner;
}

namespace {

// When the conversation started: the time of its earliest message (notes
// of this device about the group left aside).
std::optional<std::int64_t> started_at(const LocalConversation& c) {
  std::optional<std::int64_t> at;
  for (const auto& m : c.messages)
    if (!is_note(m) && (!at || m.sent_at < *at)) at = m.sent_at;
  return at;
}

// The one that started last; one without messages yet counts as the newest,
// and among equals the higher id.
std::string newest_of(const LocalStore& s, const std::vector<std::string>& ids) {
  auto key = [&](const std::string& id) {
    return std::make_pair(started_at(s.conversations.at(id)).value_or(INT64_MAX), id);
  };
  return *std::max_element(ids.begin(), ids.end(),
                           [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

}  // namespace

std::map<std::string, std::int64_t> older_directs(const LocalStore& s, const std::string& own_user) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [partner, ids] : shared_partners(s, own_user)) {
    const std::string newest = newest_of(s, ids);
    for (const auto& id : ids)
      if (id != newest)
        if (auto at = started_at(s.conversations.at(id))) out[id] = *at;
  }
  return out;
}

PairCopies pair_copies(const LocalStore& s, const std::string& own_user) {
  PairCopies out;
  for (const auto& [partner, ids] : shared_partners(s, own_user)) {
    // (sender, message id) -> the conversations holding it, increasing, and
    // whether it is read there.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, bool>>> holders;
    for (const auto& id : ids) {
      const LocalConversation& c = s.conversations.at(id);
      const std::int64_t mark = read_mark(*c.info, own_user);
      for (const auto& m : c.messages) {
        if (!text_or_file(m)) continue;
        auto& at = holders[{m.sender_user, m.id}];
        if (at.empty() || at.back().first != id) at.emplace_back(id, false);
        if (m.mine || (m.seq > 0 && m.seq <= mark)) at.back().second = true;
      }
    }
    for (const auto& [key, at] : holders) {
      if (at.size() < 2) continue;
      bool read = false;
      for (size_t i = 0; i + 1 < at.size(); ++i) {
        out.hidden.insert({at[i].first, key.second});
        read = read || at[i].second;
      }
      if (read) out.read.insert({at.back().first, key.second});
    }
  }
  return out;
}

bool copied_elsewhere(const LocalStore& s, const std::string& conversation, const ChatMessage& m,
                      const std::string& own_user) {
  if (!text_or_file(m)) return false;
  auto here = s.conversations.find(conversation);
  if (here == s.conversations.end() || !here->second.info) return false;
  auto partner = direct_partner(*here->second.info, own_user);
  if (!partner) return false;
  for (const auto& [id, c] : s.conversations) {
    if (id == conversation || !c.info || direct_partner(*c.info, own_user) != partner) continue;
    for (const auto& x : c.messages)
      if (x.id == m.id && x.sender_user == m.sender_user && text_or_file(x)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> keep_pairs_apart(LocalStore& s, const std::string& own_user) {
  std::vector<std::pair<std::string, std::string>> dropped_records;
  if (s.pairs_apart) return dropped_records;
  s.pairs_apart = true;
  for (const auto& pair : shared_partners(s, own_user)) {
    const std::vector<std::string>& ids = pair.second;  // a name the lambdas below may capture
    for (const auto& id : ids) {
      LocalConversation& c = s.conversations.at(id);
      auto own_waiting = [&](const std::string& message) {
        return std::find_if(c.messages.begin(), c.messages.end(), [&](const ChatMessage& m) {
          return m.mine && m.seq == 0 && m.id == message && text_or_file(m);
        });
      };
      auto held_elsewhere = [&](const std::string& message) {
        return std::any_of(ids.begin(), ids.end(), [&](const std::string& other) {
          if (other == id) return false;
          const auto& list = s.conversations.at(other).messages;
          return std::any_of(list.begin(), list.end(), [&](const ChatMessage& m) {
            return m.mine && m.id == message && text_or_file(m);
          });
        });
      };
      for (auto u = c.unsent.begin(); u != c.unsent.end();) {
        auto m = own_waiting(u->id);
        if (m == c.messages.end()) {
          ++u;  // an operation, or a message that is not waiting
        } else if (held_elsewhere(u->id)) {
          // A copy of a message of another conversation: that one shows it.
          if (!u->wire.empty()) dropped_records.emplace_back(id, u->id);
          c.messages.erase(m);
          u = c.unsent.erase(u);
        } else if (id == ids.front() && u->wire.empty()) {
          // Perhaps moved here from another conversation: shown, never sent.
          u = c.unsent.erase(u);
        } else {
          ++u;
        }
      }
    }
  }
  return dropped_records;
}

std::optional<std::string> Messenger::known_direct(const std::string& other) const {
  std::lock_guard lock(store_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, c] : store_.conversations)
    if (c.info && direct_partner(*c.info, user_id_) == other) ids.push_back(id);
  if (ids.empty()) return std::nullopt;
  return newest_of(store_, ids);
}

}  // namespace kor::messenger
