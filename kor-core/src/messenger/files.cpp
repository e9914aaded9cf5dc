// The store lookups of attachments: a message's file reference.
#include "messenger/messenger.hpp"

namespace kor::messenger {

// Searches under the store lock and returns a copy, so the result outlives the lock; notes are
// passed over even when their id matches.
std::optional<FileRef> Messenger::file_of(const std::string& conversation, const std::string& message) const {
  std::lock_guard lock(store_mu_);
  auto c = store_.conversations.find(conversation);
  if (c == store_.conversations.end()) return std::nullopt;
  for (const ChatMessage& m : c->second.messages)
    if (m.id == message && !is_note(m)) return m.file;
  return std::nullopt;
}

// Takes the reference file_of() finds and hands on what without_key() makes of it.
std::optional<FileRef> Messenger::file_info(const std::string& conversation, const std::string& message) const {
  std::optional<FileRef> f = file_of(conversation, message);
  if (f) f = f->without_key();
  return f;
}

}  // namespace kor::messenger
