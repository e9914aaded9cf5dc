// The history pass: the server's history record, the history key (found,
// created, or unwrapped with the security key of this sign-in), the wrap
// for that key, and the encrypted backup in both directions.
#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "history/history.hpp"
#include "messenger/backup.hpp"
#include "messenger/messenger.hpp"
#include "session/answer.hpp"
#include "session/connection.hpp"
#include "util/error.hpp"

namespace kor::messenger {

namespace {

struct Wrap {
  std::string credential_id;
  std::string wrapped;
};

// What the pass reads of the server's history record.
struct HistoryRecord {
  // Empty when the server names no key; sync_history() then makes one unless a key file exists.
  std::string key_id;
  std::vector<Wrap> wraps;
  std::optional<std::int64_t> backup_updated;
  std::optional<std::string> backup_key_id;

  // Reads leniently: a field of the wrong type counts as absent, and a malformed wrap is skipped
  // without losing the others.
  static HistoryRecord from_json(const json::Json& v) {
    HistoryRecord r;
    if (!v.is_object()) return r;
    if (auto it = v.find("key_id"); it != v.end() && it->is_string()) r.key_id = it->get<std::string>();
    if (auto it = v.find("wraps"); it != v.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (!w.is_object()) continue;
        auto c = w.find("credential_id");
        auto k = w.find("wrapped");
        if (c == w.end() || k == w.end() || !c->is_string() || !k->is_string()) continue;
        r.wraps.push_back(Wrap{c->get<std::string>(), k->get<std::string>()});
      }
    }
    if (auto it = v.find("backup_updated"); it != v.end()) {
      if (it->is_number_unsigned()) {
        // A value above the signed 64-bit maximum is dropped, since the cast would turn it
        // negative.
        auto u = it->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          r.backup_updated = static_cast<std::int64_t>(u);
      } else if (it->is_number_integer()) {
        r.backup_updated = it->get<std::int64_t>();
      }
    }
    if (auto it = v.find("backup_key_id"); it != v.end() && it->is_string()) r.backup_key_id = it->get<std::string>();
    return r;
  }

  // The pointer leads into this record's own list, so the record must outlive it.
  const Wrap* wrap_for(const std::string& credential_id) const {
    for (const auto& w : wraps)
      if (w.credential_id == credential_id) return &w;
    return nullptr;
  }
};

// A path segment with everything but the unreserved characters escaped (a
// credential id is URL-safe base64, which passes unchanged).
std::string path_segment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from giving a negative table index. A slash, 0x2F,
  // has the halves 2 and 15 and becomes "%2F".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) throw Error("digest");
  return out;
}

// A conversation without info counts as not listing the user, which keeps it out of the backup.
bool lists_member(const LocalConversation& c, const std::string& user) {
  if (!c.info) return false;
  return std::any_of(c.info->members.begin(), c.info->members.end(),
                     [&](const Member& m) { return m.user_id == user; });
}

}  // namespace

void Messenger::keep_key(const history::Stored& key) {
  // A closed messenger belongs to a device that signed out or was forgotten:
  // its profile folder must not get a key file again.
  if (closed_.load()) throw Error("signed out");
  history::write_key_file(key, profile_dir_);
}

// Settles on a key first, then adds a missing wrap, merges the server's backup into the store, and
// uploads the store's state last. Without a usable key it returns before touching any backup.
history::HistoryStatus Messenger::sync_history() {
  session::Connection& conn = *connection_;
  HistoryRecord record = HistoryRecord::from_json(conn.get("/me/history"));
  std::optional<session::KeyPrf> prf = conn.prf();

  history::HistoryStatus status;
  status.key_protects = prf.has_value();

  std::optional<history::Stored> key = history::read_key_file(profile_dir_);
  // A local key with another id than the server's is ignored for this pass; its file stays until
  // keep_key() writes another.
  if (key && !record.key_id.empty() && key->id != record.key_id) key.reset();

  if (!key) {
    if (record.key_id.empty()) {
      // Checked before the request too, so that a closed messenger registers no new key with the
      // server.
      if (closed_.load()) throw Error("signed out");
      history::Stored fresh = history::new_key();
      // The server is told before the file is written: if the request throws, no key file is left
      // that the server knows nothing of.
      conn.put_ok("/me/history/key", json::Json{{"key_id", fresh.id}});
      keep_key(fresh);
      key = std::move(fresh);
    } else if (const Wrap* w = prf ? record.wrap_for(prf->credential_id) : nullptr) {
      std::optional<history::Stored> opened;
      try {
        history::Stored k = history::unwrap_key(w->wrapped, prf->output, user_id_, prf->credential_id);
        // A wrap may open and still hold another key; one whose id differs from the record's is
        // not used.
        if (k.id == record.key_id) opened = std::move(k);
      } catch (const Error&) {
        // A wrap that does not open leaves the history locked.
      }
      if (opened) {
        // Outside the try block on purpose: the "signed out" error of keep_key() must end the
        // pass, not pass for a wrap that did not open.
        keep_key(*opened);
        key = std::move(opened);
      }
    }
    if (!key) {
      status.state = prf ? "locked" : "no_key";
      return status;
    }
  }

  if (!prf) {
    // The state tells of the missing security key, but the pass goes on: the key from the file is
    // enough for the backup.
    status.state = "no_key";
  } else if (!record.wrap_for(prf->credential_id)) {
    std::string wrapped = history::wrap_key(*key, prf->output, user_id_, prf->credential_id);
    conn.put_ok("/me/history/wraps/" + path_segment(prf->credential_id),
                json::Json{{"key_id", key->id}, {"wrapped", wrapped}});
  }
  prf.reset();

  // Restore a backup this messenger has not seen yet.
  if (record.backup_updated && record.backup_key_id && *record.backup_key_id == key->id) {
    // Copied out so that the lock is not held during the download.
    std::optional<std::int64_t> seen;
    {
      std::lock_guard lock(backup_mu_);
      seen = backup_seen_;
    }
    // Any difference counts, also an earlier time, because the value serves as a version mark and
    // not as an order.
    if (!seen || *seen != *record.backup_updated) {
      std::optional<Bytes> blob = conn.get_bytes("/me/history/backup");
      if (blob) {
        // If opening or restoring throws, the pass ends before the upload below, so the server's
        // backup is not replaced by a store that lacks its messages.
        SecretBytes text = history::open_backup(*key, user_id_, *blob);
        status.restored = restore_backup(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      }
      std::lock_guard lock(backup_mu_);
      backup_seen_ = record.backup_updated;
    }
  }

  // The backup of what the store holds now.
  HistoryBackup backup;
  with_store([&](const LocalStore& store) {
    for (const auto& [id, c] : store.conversations) {
      if (!lists_member(c, user_id_)) continue;
      std::vector<ChatMessage> messages = readable_messages(c.messages);
      if (!messages.empty()) backup.conversations.emplace_back(id, std::move(messages));
    }
  });
  // A fixed order, so that an unchanged store gives the same text.
  std::sort(backup.conversations.begin(), backup.conversations.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = backup.serialize();
  // The serialized text is made by now, so the file keys in these copies are no longer needed.
  for (auto& [id, messages] : backup.conversations)
    for (auto& m : messages)
      if (m.file) wipe(m.file->key);
  auto digest = sha256(text);
  bool unchanged;
  {
    std::lock_guard lock(backup_mu_);
    // With no digest remembered yet, the backup counts as changed and is uploaded.
    unchanged = backup_digest_ && *backup_digest_ == digest;
  }
  if (!unchanged) {
    Bytes blob;
    try {
      blob = history::seal_backup(*key, user_id_, text);
    } catch (...) {
      wipe(text);
      throw;
    }
    wipe(text);
    session::HttpRequest req = conn.request("PUT", "/me/history/backup?key_id=" + key->id);
    req.body = std::string(blob.begin(), blob.end());
    req.header("Content-Type", "application/octet-stream");
    req.timeout_secs = session::kUploadTimeoutSecs;
    session::check_status(conn.client().send(conn.authorize(std::move(req))));
    // Reached after the status check, so a failed upload leaves the old digest and the next pass
    // tries again.
    std::lock_guard lock(backup_mu_);
    backup_digest_ = digest;
    // The time the server gives this upload is not known here, so a later pass fetches the backup
    // once more and merges it.
    backup_seen_.reset();
  } else {
    wipe(text);
  }
  return status;
}

// Merges a backup into the store and returns how many entries were added or changed. Local entries
// stay unless the backup holds a deletion, a readable version or a first edit of them.
std::size_t Messenger::restore_backup(std::string_view text) {
  HistoryBackup backup = with_context("history backup", [&] { return HistoryBackup::parse(text); });
  std::size_t total = 0;
  {
    std::lock_guard lock(store_mu_);
    for (auto& [id, messages] : backup.conversations) {
      auto it = store_.conversations.find(id);
      // Conversations the store does not hold are skipped, not created.
      if (it == store_.conversations.end()) continue;
      std::vector<ChatMessage>& local = it->second.messages;
      std::size_t count = 0;
      for (auto& b : messages) {
        // A message with an expiry is not brought back, and an undecryptable entry has nothing to
        // add.
        if (b.expires_at || b.kind == "undecryptable") continue;
        // Notes and members' messages are matched each in their own id space.
        if (!is_note(b) && reserved_message_id(b.id)) b.id.clear();
        // Entries with an empty id are told apart by position: two at seq 7 are the same, those at
        // 7 and 8 are not.
        auto same = std::find_if(local.begin(), local.end(), [&](const ChatMessage& m) {
          return m.id == b.id && is_note(m) == is_note(b) && (!b.id.empty() || m.seq == b.seq);
        });
        if (same == local.end()) {
          local.push_back(std::move(b));
          ++count;
        } else if (b.deleted && !same->deleted) {
          // A deletion wins over local content, and a local deletion is not undone by an undeleted
          // copy.
          same->deleted = true;
          same->body = b.body;
          same->file.reset();
          ++count;
        } else if (same->kind == "undecryptable") {
          *same = std::move(b);
          ++count;
        } else if (b.edited && !same->edited && !same->deleted) {
          // An entry already edited here keeps its text, as the flag does not tell which edit is
          // newer.
          same->body = b.body;
          same->edited = true;
          ++count;
        }
      }
      if (count > 0 && local.size() >= 2)
        std::stable_sort(local.begin(), local.end(), [](const ChatMessage& a, const ChatMessage& b) {
          // Of two entries at seq 5 sent at 100 and 90, the one sent at 90 comes first.
          return a.seq != b.seq ? a.seq < b.seq : a.sent_at < b.sent_at;
        });
      total += count;
    }
  }
  for (auto& [id, messages] : backup.conversations)
    for (auto& m : messages)
      if (m.file) wipe(m.file->key);
  // Called after the block above has released the store lock, and skipped when the merge changed
  // nothing.
  if (total > 0) save();
  return total;
}

}  // namespace kor::messenger
