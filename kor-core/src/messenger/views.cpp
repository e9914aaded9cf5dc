// The read-only views of the store: the conversation list, a conversation's
// messages and the search, with the text folding the search uses.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "messenger/messenger.hpp"
#include "util/utf8.hpp"

namespace kor::messenger {

namespace {

// Counted in characters by utf8::length, not bytes. A longer query is not cut down; search returns
// no hits for it.
constexpr size_t kMaxQueryChars = 200;
constexpr size_t kMaxHits = 50;

// Built on the first call and kept for the life of the process. Passing it to towlower_l keeps
// folding independent of whatever locale the process has set.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Expects a character that is already lower case: the capitals U+00C0 to U+00DE are not listed and
// would pass through unchanged. The gap between U+00F6 and U+00F9 leaves the division sign U+00F7
// and U+00F8 as they are.
char32_t fold_char(char32_t c) {
  if (c >= 0xE0 && c <= 0xE6) return U'a';
  if (c == 0xE7) return U'c';
  if (c >= 0xE8 && c <= 0xEB) return U'e';
  if (c >= 0xEC && c <= 0xEF) return U'i';
  if (c == 0xF1) return U'n';
  if ((c >= 0xF2 && c <= 0xF6) || c == 0x153) return U'o';
  if (c >= 0xF9 && c <= 0xFC) return U'u';
  if (c == 0xFD || c == 0xFF) return U'y';
  return c;
}

// Decodes one scalar value of valid UTF-8 at s[i]; advances i.
char32_t next_char(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length. For C3 A9, n is 2, the lead leaves 0x03, and (0x03 << 6)
  // | 0x29 gives U+00E9. A stray continuation byte counts as a one-byte character with its own
  // value.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  char32_t cp = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : n == 2 ? c & 0x1F : c;
  for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // For a character cut short at the end this moves i beyond s.size(), so callers must loop on i <
  // size rather than i != size.
  i += n;
  return cp;
}

// The folded form of one character.
void fold_one(std::string& out, char32_t c) {
  if (c == 0x130) {  // the one character whose lower case is two characters
    out += "i\xCC\x87";
    return;
  }
  // Lower case comes first because fold_char knows only small letters: U+00C9 becomes U+00E9 and
  // then 'e'.
  utf8::append(out, fold_char(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_ctype()))));
}

// The folded forms of U+0000 to U+07FF (the Latin, Greek and Cyrillic
// letters among them), worked out once.
struct Folded {
  // UTF-8 without a terminator; only the first size bytes count. The longest entries take three
  // bytes, such as the one for U+0130.
  char bytes[4];
  unsigned char size;
};
const std::array<Folded, 0x800>& short_folds() {
  static const std::array<Folded, 0x800> table = [] {
    std::array<Folded, 0x800> t{};
    std::string one;
    for (char32_t c = 0; c < 0x800; ++c) {
      one.clear();
      fold_one(one, c);
      t[c].size = static_cast<unsigned char>(one.size());
      std::memcpy(t[c].bytes, one.data(), one.size());
    }
    return t;
  }();
  return table;
}

// Appends to out and keeps what is there, which lets search join several fields in one buffer.
void fold_into(std::string& out, std::string_view text) {
  const auto& table = short_folds();
  // No character folds to more than twice its length (nor does a stray
  // byte); the four spare bytes take the table's four-byte copy and a last
  // character cut short.
  const size_t at = out.size();
  out.resize(at + 2 * text.size() + 4);
  // A raw pointer into out, so nothing may resize out until the final trim below.
  char* dst = out.data() + at;
  std::string longer;
  for (size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: 0x20 added to each of 'A' to 'Z'.
    while (i + 8 <= text.size()) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // One non-ASCII byte sends the block to the single-character path. The outer loop tries
      // eight bytes again after each character, so the fast path resumes as soon as it can.
      if (x & kHigh) break;
      // 'A' is 0x41, and 0x41 + 0x3F = 0x80. Every byte is below 0x80 here, so the largest sum is
      // 0x7F + 0x3F = 0xBE and no carry reaches the neighbouring byte.
      const std::uint64_t from_a = x + (0x80 - 'A') * kOnes;  // high bit set from 'A' on
      // 'Z' gives 0x5A + 0x25 = 0x7F, with the high bit still clear; '[' gives 0x80.
      const std::uint64_t past_z = x + (0x7F - 'Z') * kOnes;  // high bit set past 'Z'
      // The surviving 0x80 marks shift down to 0x20, a bit that is clear in capitals, so the OR
      // acts as an addition: 0x41 becomes 0x61. Bytes are handled independently, so byte order
      // does not matter.
      x |= ((from_a & ~past_z) & kHigh) >> 2;
      std::memcpy(dst, &x, 8);
      dst += 8;
      i += 8;
    }
    // The block loop may have used up the text exactly, and text[i] would then read past its end.
    if (i >= text.size()) break;
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *dst++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t c = next_char(text, i);
    if (c < 0x800) {
      // Copies a fixed four bytes whatever the size; the surplus is overwritten by the next
      // character or trimmed at the end.
      std::memcpy(dst, table[c].bytes, 4);
      dst += table[c].size;
      continue;
    }
    longer.clear();
    fold_one(longer, c);
    std::memcpy(dst, longer.data(), longer.size());
    dst += longer.size();
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

// The zero-width space U+200B is not in the list, so it stays part of a word.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Runs of white space, and white space at either end, produce no empty words. An empty word would
// match every message in search.
std::vector<std::string> words_of(std::string_view folded) {
  std::vector<std::string> words;
  std::string cur;
  for (size_t i = 0; i < folded.size();) {
    size_t start = i;
    char32_t c = next_char(folded, i);
    if (is_white(c)) {
      if (!cur.empty()) words.push_back(std::exchange(cur, {}));
    } else {
      cur.append(folded.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// Queries pass through here and message texts through fold_into, so both sides of a search are
// folded by the same rules.
std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  fold_into(out, text);
  return out;
}

// Clears the file key in the copy only; the stored message keeps its own.
ChatMessage message_for_ui(const ChatMessage& m) {
  ChatMessage copy = m;
  if (copy.file) copy.file->key.clear();
  return copy;
}

// Drops messages that have an expiry and those of kind "undecryptable". The copies are whole, file
// key included, unlike those of message_for_ui.
std::vector<ChatMessage> readable_messages(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  for (const auto& m : messages)
    if (!m.expires_at && m.kind != "undecryptable") out.push_back(m);
  return out;
}

// A direct conversation is named after the first member who is not own_user, or "?" when there is
// no such member.
std::string conversation_title(const ConversationInfo& info, const std::string& own_user) {
  if (info.kind != "direct") return info.name;
  for (const auto& m : info.members)
    if (m.user_id != own_user) return m.display_name;
  return "?";
}

// Gives nothing for a conversation without info. With copies null, no message is hidden or taken
// as read elsewhere.
std::optional<ConversationSummary> conversation_summary(const LocalConversation& c, const std::string& own_user,
                                                        const PairCopies* copies) {
  if (!c.info) return std::nullopt;
  const ConversationInfo& info = *c.info;
  ConversationSummary s;
  s.id = info.id;
  s.kind = info.kind;
  s.title = conversation_title(info, own_user);
  s.topic = info.topic;
  s.members = info.members;
  auto shown = [&](const ChatMessage& m) { return !copies || !copies->hides(info.id, m); };
  for (auto m = c.messages.rbegin(); m != c.messages.rend(); ++m)
    if (shown(*m)) {
      s.last_message = message_for_ui(*m);
      break;
    }
  // Stays 0 when own_user is not among the members, so every message with a positive seq then
  // counts as past the read mark.
  std::int64_t read = 0;
  for (const auto& m : info.members)
    if (m.user_id == own_user) {
      read = m.read_seq;
      break;
    }
  // With read at 5 and messages 4, 6 and 7, where 7 is the user's own, only 6 counts. System
  // messages and answered calls never do.
  for (const auto& m : c.messages)
    if (!m.mine && m.kind != "system" && m.seq > read && !(m.call && m.call->answered) && shown(m) &&
        !(copies && copies->read_elsewhere(info.id, m)))
      ++s.unread;
  s.ready = info.epoch >= 0;
  s.call = info.call;
  s.key_change = c.key_change;
  s.not_a_member = c.not_a_member;
  s.partner_unlisted = c.partner_unlisted;
  return s;
}

OJson ConversationSummary::to_json() const {
  OJson j = OJson::object();
  j["id"] = id;
  j["kind"] = kind;
  j["title"] = title;
  j["topic"] = topic;
  OJson m = OJson::array();
  for (const auto& x : members) m.push_back(x.to_json());
  j["members"] = std::move(m);
  // Always present, null when there is no message to show, whereas the flags below are written
  // only when set and a reader must take their absence as false.
  j["last_message"] = last_message ? last_message->to_json() : OJson(nullptr);
  j["unread"] = unread;
  j["ready"] = ready;
  if (call) j["call"] = call->to_json();
  if (key_change) j["key_change"] = true;
  if (not_a_member) j["not_a_member"] = true;
  if (partner_unlisted) j["partner_unlisted"] = true;
  if (since) j["since"] = *since;
  return j;
}

OJson SearchHit::to_json() const {
  OJson j = OJson::object();
  j["conversation"] = conversation;
  j["conversation_title"] = conversation_title;
  j["kind"] = kind;
  j["message"] = message.to_json();
  return j;
}

std::vector<ConversationSummary> Messenger::conversations() const {
  std::vector<ConversationSummary> out;
  std::lock_guard lock(store_mu_);
  // Worked out under the same lock as the loop, so it describes the very messages being
  // summarised.
  const PairCopies copies = pair_copies(store_, user_id_);
  const auto older = older_directs(store_, user_id_);
  for (const auto& [id, c] : store_.conversations) {
    if (auto s = conversation_summary(c, user_id_, &copies)) {
      if (auto at = older.find(id); at != older.end()) s->since = at->second;
      out.push_back(std::move(*s));
    }
  }
  // Orders by the seq of the last shown message, highest first, with 0 for a conversation that
  // shows none. Being stable, the sort leaves ties in the store's order.
  std::stable_sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    std::int64_t ka = a.last_message ? a.last_message->seq : 0;
    std::int64_t kb = b.last_message ? b.last_message->seq : 0;
    return ka > kb;
  });
  return out;
}

std::vector<ChatMessage> Messenger::messages(const std::string& conversation) const {
  std::vector<ChatMessage> out;
  std::lock_guard lock(store_mu_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end()) return out;
  const PairCopies copies = pair_copies(store_, user_id_);
  out.reserve(it->second.messages.size());
  for (const auto& m : it->second.messages)
    if (!copies.hides(conversation, m)) out.push_back(message_for_ui(m));
  return out;
}

// Walks back from the end so that limit counts shown messages only, then restores oldest-first
// order. With messages 1 to 5, 4 hidden and a limit of 2, it collects 5 and 3 and returns 3, 5.
std::vector<ChatMessage> Messenger::newest_messages(const std::string& conversation, std::size_t limit) const {
  std::vector<ChatMessage> out;
  std::lock_guard lock(store_mu_);
  auto it = store_.conversations.find(conversation);
  if (it == store_.conversations.end()) return out;
  const PairCopies copies = pair_copies(store_, user_id_);
  const auto& all = it->second.messages;
  out.reserve(std::min(limit, all.size()));
  for (auto m = all.rbegin(); m != all.rend() && out.size() < limit; ++m)
    if (!copies.hides(conversation, *m)) out.push_back(message_for_ui(*m));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<SearchHit> Messenger::search(const std::string& query) const {
  // Must come before folding, since next_char does not validate its input.
  std::string valid = utf8::lossy(query);
  if (utf8::length(valid) > kMaxQueryChars) return {};
  std::vector<std::string> words = words_of(fold_text(valid));
  if (words.empty()) return {};
  using Searcher = std::boyer_moore_horspool_searcher<std::string::const_iterator>;
  // Each searcher holds iterators into a string of words, so words must stay unchanged for as long
  // as the searchers are used.
  std::vector<Searcher> searchers;
  for (const auto& w : words) searchers.emplace_back(w.begin(), w.end());

  // Points into the store instead of copying, so it is valid only while store_mu_ is held. Only
  // the hits that are kept get copied, before the lock is released.
  struct Found {
    const std::string* conversation;
    const ConversationInfo* info;
    const ChatMessage* message;
    size_t order;
  };
  std::vector<Found> found;
  std::vector<SearchHit> hits;
  std::lock_guard lock(store_mu_);
  std::string text;
  const PairCopies copies = pair_copies(store_, user_id_);
  for (const auto& [id, c] : store_.conversations) {
    if (!c.info) continue;
    // The texts live apart from the messages: ask for those a few messages
    // ahead while this one is read, so the scan does not wait on each.
    constexpr size_t kAhead = 8;
    const auto& list = c.messages;
    for (size_t k = 0; k < list.size(); ++k) {
      // Only a hint to the processor; the bound check keeps the index inside the list near its
      // end.
      if (k + kAhead < list.size()) __builtin_prefetch(list[k + kAhead].body.data());
      const ChatMessage& m = list[k];
      const std::string_view kind = m.kind;
      if (m.deleted || (kind != "text" && kind != "file") || copies.hides(id, m)) continue;
      text.clear();
      fold_into(text, m.body);
      // Query words contain no white space, so the separator stops a match from running across two
      // fields: "bc" is not found in a body "ab" followed by a file name "cd".
      text.push_back(' ');
      if (m.file) fold_into(text, m.file->name);
      text.push_back(' ');
      fold_into(text, m.sender_name);
      // Every word must occur, each in any of the three fields and also inside longer words: "ann
      // rep" finds "report" sent by Anna.
      bool all = true;
      for (const auto& w : searchers)
        if (std::search(text.cbegin(), text.cend(), w) == text.cend()) {
          all = false;
          break;
        }
      if (all) found.push_back({&id, &*c.info, &m, found.size()});
    }
  }
  // The newest first; among equal times, in the order found.
  const size_t kept = std::min(found.size(), kMaxHits);
  // Only the first kept entries need ordering. partial_sort is not stable, so order has to break
  // ties explicitly.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(),
                    [](const Found& a, const Found& b) {
                      if (a.message->sent_at != b.message->sent_at) return a.message->sent_at > b.message->sent_at;
                      return a.order < b.order;
                    });
  found.resize(kept);
  hits.reserve(found.size());
  for (const auto& f : found)
    hits.push_back(SearchHit{*f.conversation, conversation_title(*f.info, user_id_), f.info->kind,
                             message_for_ui(*f.message)});
  return hits;
}

}  // namespace kor::messenger
