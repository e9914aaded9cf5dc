/*
 * Turns the message store between its in-memory records and JSON text, and opens the sealed store
 * file at start. On opening, the sealed bytes are decrypted, LocalStore::parse builds the records
 * through the nested from_json readers, and the journal entries carrying that file's tag are
 * collected for the caller to apply. Writing goes the other way: serialize appends everything into
 * one string, with the write methods and write_json_string doing the escaping. Reader and writer
 * must change together, since a field left out when empty or false has to read back as that same
 * value. A store that cannot be decrypted or parsed for good is renamed before an empty one is
 * returned.
 */
#include "messenger/store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "attachments/chunks.hpp"
#include "messenger/record_reader.hpp"
#include "tpm/sealed.hpp"
#include "tpm/sealed_journal.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace kor::messenger {

namespace fs = std::filesystem;

// ---- reading ----

FileRef FileRef::from_json(const json::Json& v) {
  RecordReader r(v, "FileRef", {"id", "name", "size", "mime", "key", "sha256"}, 6);
  FileRef f;
  f.id = r.str("id");
  // The sender's name passes the file-name rules here too: a member may send any text.
  f.name = attachments::sanitize_file_name(r.str("name"));
  f.size = read_u64(r.need("size"));
  f.mime = r.str("mime");
  f.key = r.str_or("key", "");
  f.sha256 = r.str("sha256");
  return f;
}

// Works on a copy, so the record in the store keeps its key. The copy still writes a key field,
// holding an empty string.
FileRef FileRef::without_key() const {
  FileRef f = *this;
  f.key.clear();
  return f;
}

Reaction Reaction::from_json(const json::Json& v) {
  RecordReader r(v, "Reaction", {"emoji", "users"}, 2);
  return Reaction{r.str("emoji"), r.str_list("users")};
}

CallLog CallLog::from_json(const json::Json& v) {
  RecordReader r(v, "CallLog", {"call_id", "answered", "declined", "duration"}, 2);
  CallLog c;
  c.call_id = r.str("call_id");
  c.answered = r.boolean("answered");
  c.declined = r.boolean_or("declined", false);
  c.duration = r.u64("duration", 0);
  return c;
}

ChatMessage ChatMessage::from_json(const json::Json& v) {
  RecordReader r(v, "ChatMessage",
                 {"id", "seq", "sender_user", "sender_name", "body", "sent_at", "mine", "kind", "verified", "file",
                  "reactions", "edited", "deleted", "expires_at", "call", "device_name", "subject_name", "fingerprint"},
                 9, 15);
  ChatMessage m;
  m.id = r.str("id");
  m.seq = r.i64("seq");
  m.sender_user = r.str("sender_user");
  m.sender_name = r.str("sender_name");
  m.body = r.str("body");
  m.sent_at = r.i64("sent_at");
  m.mine = r.boolean("mine");
  m.kind = r.str("kind");
  m.verified = r.boolean("verified");
  if (const json::Json* f = r.present("file")) m.file = FileRef::from_json(*f);
  if (const json::Json* rs = r.find("reactions")) {
    // A value of another type fails the whole message instead of passing for no reactions.
    if (!rs->is_array()) invalid_type(*rs, "a sequence");
    for (const auto& x : *rs) m.reactions.push_back(Reaction::from_json(x));
  }
  m.edited = r.boolean_or("edited", false);
  m.deleted = r.boolean_or("deleted", false);
  if (const json::Json* e = r.present("expires_at")) m.expires_at = read_i64(*e);
  if (const json::Json* c = r.present("call")) m.call = CallLog::from_json(*c);
  m.device_name = r.str_or("device_name", "");
  m.subject_name = r.str_or("subject_name", "");
  m.fingerprint = r.str_or("fingerprint", "");
  return m;
}

Unsent Unsent::from_json(const json::Json& v) {
  RecordReader r(v, "Unsent", {"id", "payload", "expires_in", "digest", "wire", "epoch", "after"}, 4);
  Unsent u;
  u.id = r.str("id");
  u.payload = r.str("payload");
  // Read as 64 bits first, so that a number too large for the field becomes 0 instead of being cut
  // to its low 32 bits: 4294967297 would otherwise turn into 1.
  std::uint64_t e = r.u64("expires_in", 0);
  u.expires_in = e > 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(e);
  u.digest = r.str("digest");
  // These three may be missing because Unsent::write leaves them out together while no MLS message
  // has been made. The digest is required, as it is written even when empty.
  u.wire = r.str_or("wire", "");
  u.epoch = r.i64_or("epoch", 0);
  u.after = r.i64_or("after", 0);
  return u;
}

// Compares the first 16 bytes of the digest with each stored entry in turn, a linear search over
// the whole string. A digest shorter than 16 bytes matches nothing.
bool LocalConversation::took(const Bytes& digest) const {
  if (digest.size() < kTakenDigestBytes) return false;
  const std::string_view want(reinterpret_cast<const char*>(digest.data()), kTakenDigestBytes);
  // Steps by whole entries, so bytes that straddle two neighbours are never taken for a match.
  // This relies on the string's length staying a multiple of 16.
  for (size_t i = 0; i + kTakenDigestBytes <= taken.size(); i += kTakenDigestBytes)
    if (std::string_view(taken).substr(i, kTakenDigestBytes) == want) return true;
  return false;
}

// Appends without looking for an equal entry, so noting the same digest twice stores it twice;
// took is the check. The string grows to 66560 entries before it is cut: the next one makes 66561,
// and the 1025 oldest are erased from the front to leave 65536. A digest too short to fill an
// entry is ignored, which keeps the entries aligned.
void LocalConversation::note_taken(const Bytes& digest) {
  if (digest.size() < kTakenDigestBytes) return;
  taken.append(reinterpret_cast<const char*>(digest.data()), kTakenDigestBytes);
  // The oldest go a thousand at a time, not one per message.
  if (taken.size() > (kMaxTaken + 1024) * kTakenDigestBytes)
    taken.erase(0, taken.size() - kMaxTaken * kTakenDigestBytes);
}

LocalConversation LocalConversation::from_json(const json::Json& v) {
  RecordReader r(v, "LocalConversation", {"info", "processed_seq", "joined_seq", "messages", "logged_calls", "key_change"},
                 4, 5);
  LocalConversation c;
  if (const json::Json* info = r.present("info")) c.info = ConversationInfo::from_json(*info);
  c.processed_seq = r.i64("processed_seq");
  c.joined_seq = r.i64("joined_seq");
  const json::Json& msgs = r.need("messages");
  if (!msgs.is_array()) invalid_type(msgs, "a sequence");
  c.messages.reserve(msgs.size());
  for (const auto& m : msgs) c.messages.push_back(ChatMessage::from_json(m));
  // May be missing on reading, though serialize writes the list even when it is empty.
  if (r.find("logged_calls")) c.logged_calls = r.str_list("logged_calls");
  c.key_change = r.boolean_or("key_change", false);
  // The fields below are not among the names given to the reader above, so they are looked up by
  // name in the object itself. Each one missing leaves the member at its default, which is what
  // serialize relies on when it omits them.
  if (v.is_object()) {
    if (auto p = v.find("pair"); p != v.end()) {
      if (!p->is_array()) invalid_type(*p, "a sequence");
      // An empty list is refused too: a conversation without a pair has no such field at all.
      if (p->size() != 2) throw json::ValueError("invalid length " + std::to_string(p->size()) + ", expected 2", *p);
      for (const auto& x : *p) c.pair.push_back(read_string(x));
    }
    if (auto n = v.find("not_a_member"); n != v.end()) c.not_a_member = read_bool(*n);
    if (auto n = v.find("partner_unlisted"); n != v.end()) c.partner_unlisted = read_bool(*n);
    // Absent stays unset, which is different from an epoch of 0.
    if (auto n = v.find("newest_commit_epoch"); n != v.end()) c.newest_commit_epoch = read_u64(*n);
    if (auto n = v.find("left_behind"); n != v.end()) c.left_behind = read_bool(*n);
    if (auto u = v.find("unsent"); u != v.end()) {
      if (!u->is_array()) invalid_type(*u, "a sequence");
      for (const auto& x : *u) c.unsent.push_back(Unsent::from_json(x));
    }
    if (auto t = v.find("taken"); t != v.end()) {
      Bytes raw = base64::decode_std(read_string(*t));
      // A partial entry would put every later one out of step for took and note_taken. For
      // example, 40 bytes leave a remainder of 8 and are refused, while 48 bytes are three
      // entries.
      if (raw.size() % kTakenDigestBytes != 0)
        throw Error("invalid length " + std::to_string(raw.size()) + ", expected whole digests");
      c.taken.assign(raw.begin(), raw.end());
    }
  }
  return c;
}

// One malformed conversation or message makes the whole parse throw; no partly read store is
// returned. In open_store_file such a throw means the file is damaged and gets moved aside, so
// making a field required here would turn away files written without it.
LocalStore LocalStore::parse(std::string_view text) {
  json::Json v = json::parse(text);
  RecordReader r(v, "LocalStore", {"owner", "version", "conversations", "pairs_apart", "removed_here"}, 3);
  LocalStore s;
  s.owner = r.str_or("owner", "");
  s.version = r.i64("version");
  const json::Json& convs = r.need("conversations");
  if (!convs.is_object()) invalid_type(convs, "a map");
  // The map's key is the only place the conversation's id is read from at this level; the record
  // itself holds it only inside its info.
  for (const auto& [id, c] : convs.items()) s.conversations[id] = LocalConversation::from_json(c);
  s.pairs_apart = r.boolean_or("pairs_apart", false);
  if (r.find("removed_here"))
    for (auto& id : r.str_list("removed_here")) s.removed_here.insert(std::move(id));
  return s;
}

// ---- writing ----

void write_json_string(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the stretch not copied yet. Plain bytes are only passed over and then appended in one
  // piece when an escape or the end comes. For a"b, the quotation mark at index 1 flushes the a,
  // moves the start to 2, and the b is appended after the loop.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above, as in UTF-8 text, compare as large and pass
    // through unchanged. As negative values they would fall under the control character test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Begins with a comma, so the object's first field must already be written by other means. The
// name is not escaped, so pass only plain literals.
void key(std::string& out, const char* k) {
  out.push_back(',');
  out.push_back('"');
  out += k;
  out += "\":";
}

void num(std::string& out, std::int64_t v) { out += std::to_string(v); }
// Separate from num because an unsigned value above the signed 64-bit maximum would come out
// negative there.
void unum(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }

// Writes the file key as it is held. A copy that must not carry it has to go through without_key
// first.
void write_file_ref(std::string& out, const FileRef& f) {
  out += "{\"id\":";
  write_json_string(out, f.id);
  key(out, "name");
  write_json_string(out, f.name);
  key(out, "size");
  unum(out, f.size);
  key(out, "mime");
  write_json_string(out, f.mime);
  key(out, "key");
  write_json_string(out, f.key);
  key(out, "sha256");
  write_json_string(out, f.sha256);
  out.push_back('}');
}

}  // namespace

// Fields that are unset or empty are skipped where from_json restores the same default; the rest
// are written in any case, because most of them are required on reading. A new field needs both
// sides, and a default if older text is still to be read.
void ChatMessage::write(std::string& out) const {
  out += "{\"id\":";
  write_json_string(out, id);
  key(out, "seq");
  num(out, seq);
  key(out, "sender_user");
  write_json_string(out, sender_user);
  key(out, "sender_name");
  write_json_string(out, sender_name);
  key(out, "body");
  write_json_string(out, body);
  key(out, "sent_at");
  num(out, sent_at);
  key(out, "mine");
  boolean(out, mine);
  key(out, "kind");
  write_json_string(out, kind);
  key(out, "verified");
  boolean(out, verified);
  if (file) {
    key(out, "file");
    write_file_ref(out, *file);
  }
  if (!reactions.empty()) {
    key(out, "reactions");
    out.push_back('[');
    for (size_t i = 0; i < reactions.size(); ++i) {
      if (i) out.push_back(',');
      out += "{\"emoji\":";
      write_json_string(out, reactions[i].emoji);
      out += ",\"users\":[";
      for (size_t u = 0; u < reactions[i].users.size(); ++u) {
        if (u) out.push_back(',');
        write_json_string(out, reactions[i].users[u]);
      }
      out += "]}";
    }
    out.push_back(']');
  }
  key(out, "edited");
  boolean(out, edited);
  key(out, "deleted");
  boolean(out, deleted);
  if (expires_at) {
    key(out, "expires_at");
    num(out, *expires_at);
  }
  if (call) {
    key(out, "call");
    out += "{\"call_id\":";
    write_json_string(out, call->call_id);
    key(out, "answered");
    boolean(out, call->answered);
    key(out, "declined");
    boolean(out, call->declined);
    key(out, "duration");
    unum(out, call->duration);
    out.push_back('}');
  }
  if (!device_name.empty()) {
    key(out, "device_name");
    write_json_string(out, device_name);
  }
  if (!subject_name.empty()) {
    key(out, "subject_name");
    write_json_string(out, subject_name);
  }
  if (!fingerprint.empty()) {
    key(out, "fingerprint");
    write_json_string(out, fingerprint);
  }
  out.push_back('}');
}

// The epoch and the intake position are tied to the MLS message: without one they are not written
// and read back as 0, whatever the members hold.
void Unsent::write(std::string& out) const {
  out += "{\"id\":";
  write_json_string(out, id);
  key(out, "payload");
  write_json_string(out, payload);
  key(out, "expires_in");
  unum(out, expires_in);
  key(out, "digest");
  write_json_string(out, digest);
  if (!wire.empty()) {
    key(out, "wire");
    write_json_string(out, wire);
    key(out, "epoch");
    num(out, epoch);
    key(out, "after");
    num(out, after);
  }
  out.push_back('}');
}

// Goes through the text that write makes, so there is one definition of the form. The ordered
// parse keeps the fields in the order they were written.
OJson ChatMessage::to_json() const {
  std::string text;
  write(text);
  return json::parse_ordered(text);
}

// Conversations come from an unordered map, so two equal stores may give them in a different
// order; do not compare stores by this text.
std::string LocalStore::serialize() const {
  std::string out;
  // A guess that only saves reallocations while appending. Two conversations of 10 messages each
  // give 64 + 2 * (512 + 2560) = 6208 bytes; longer text simply grows the string.
  size_t estimate = 64;
  for (const auto& [id, c] : conversations) estimate += 512 + c.messages.size() * 256;
  out.reserve(estimate);
  out += "{\"owner\":";
  write_json_string(out, owner);
  key(out, "version");
  num(out, version);
  out += ",\"conversations\":{";
  bool first = true;
  for (const auto& [id, c] : conversations) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, id);
    out += ":{\"info\":";
    out += c.info ? json::dump(c.info->to_json()) : "null";
    key(out, "processed_seq");
    num(out, c.processed_seq);
    key(out, "joined_seq");
    num(out, c.joined_seq);
    out += ",\"messages\":[";
    for (size_t i = 0; i < c.messages.size(); ++i) {
      if (i) out.push_back(',');
      c.messages[i].write(out);
    }
    out += "],\"logged_calls\":[";
    for (size_t i = 0; i < c.logged_calls.size(); ++i) {
      if (i) out.push_back(',');
      write_json_string(out, c.logged_calls[i]);
    }
    out.push_back(']');
    if (c.key_change) out += ",\"key_change\":true";
    if (!c.pair.empty()) {
      out += ",\"pair\":[";
      for (size_t i = 0; i < c.pair.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, c.pair[i]);
      }
      out.push_back(']');
    }
    if (c.not_a_member) out += ",\"not_a_member\":true";
    if (c.partner_unlisted) out += ",\"partner_unlisted\":true";
    // Tests whether a value is there, not whether it is nonzero, so epoch 0 is written too.
    if (c.newest_commit_epoch) {
      key(out, "newest_commit_epoch");
      out += std::to_string(*c.newest_commit_epoch);
    }
    if (c.left_behind) out += ",\"left_behind\":true";
    if (!c.unsent.empty()) {
      out += ",\"unsent\":[";
      for (size_t i = 0; i < c.unsent.size(); ++i) {
        if (i) out.push_back(',');
        c.unsent[i].write(out);
      }
      out.push_back(']');
    }
    if (!c.taken.empty()) {
      out += ",\"taken\":\"";
      // The entries are raw bytes that need not be valid text, hence base64. One entry of 16 bytes
      // becomes 24 characters with padding.
      out += base64::encode(reinterpret_cast<const std::uint8_t*>(c.taken.data()), c.taken.size(),
                            base64::Alphabet::Standard, true);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out += '}';
  if (pairs_apart) out += ",\"pairs_apart\":true";
  if (!removed_here.empty()) {
    out += ",\"removed_here\":[";
    bool first_id = true;
    for (const auto& id : removed_here) {
      if (!first_id) out.push_back(',');
      first_id = false;
      write_json_string(out, id);
    }
    out.push_back(']');
  }
  out += '}';
  return out;
}

// ---- the file ----

namespace {

// A sealed file that no retry will ever open.
bool never_readable(const Error& e) {
  // Looks through the whole chain, since the deciding message may sit beneath added context. The
  // match is on the exact text: if the message is reworded where it is thrown, such a file makes
  // every opening fail instead of being moved aside.
  for (const auto& m : e.chain())
    if (m == "not a sealed file" || m == devicekey::kUndecryptable) return true;
  return false;
}

}  // namespace

SettledPost SettledPost::parse(std::string_view text) {
  json::Json v = json::parse(text);
  RecordReader r(v, "SettledPost", {"follows", "conversation", "record", "seq"}, 4);
  SettledPost p;
  p.follows = r.str("follows");
  p.conversation = r.str("conversation");
  p.record = r.str("record");
  p.seq = r.i64("seq");
  return p;
}

std::string SettledPost::serialize() const {
  std::string out = "{\"follows\":";
  write_json_string(out, follows);
  key(out, "conversation");
  write_json_string(out, conversation);
  key(out, "record");
  write_json_string(out, record);
  key(out, "seq");
  num(out, seq);
  out.push_back('}');
  return out;
}

// Reads the tag off the end of the sealed bytes, so no key is needed. It must be given the
// complete file content.
std::string store_tag(const std::uint8_t* sealed, size_t size) {
  if (size < devicekey::kSealedOverhead) return "";
  return hex_encode(sealed + size - devicekey::kSealedTagSize, devicekey::kSealedTagSize);
}

namespace {

// The journal entries that follow the store file of tag `tag`.
std::vector<SettledPost> read_journal(const fs::path& path, const std::string& tag) {
  // Declared outside the try, so entries already collected survive a later failure: if the fourth
  // does not parse, the first three are still returned in order.
  std::vector<SettledPost> out;
  try {
    std::optional<std::string> raw = fsx::read_file_if_exists(path);
    if (!raw) return out;
    auto key = devicekey::secrets_key(path);
    for (SecretBytes& plain : devicekey::read_sealed_entries(
             *key, reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size())) {
      SettledPost post = SettledPost::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      // An entry that follows another store file is skipped without ending the loop, so later
      // matching ones are still found.
      if (post.follows == tag) out.push_back(std::move(post));
    }
  } catch (const std::exception&) {
    // What was read so far counts; the rest is settled again from the MLS state.
  }
  return out;
}

}  // namespace

OpenedStore open_store_file(const fs::path& path) {
  std::optional<std::string> raw = fsx::read_file_if_exists(path);  // other read errors pass up
  if (!raw) return {};
  Bytes content(raw->begin(), raw->end());
  // The content now lives in the byte buffer, and the string it was read into is not left holding
  // it.
  wipe(*raw);

  bool damaged = false;
  SecretBytes plain;
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code ec;
  // Checked before decrypting, so that a missing key stops the opening with the store file still
  // in place. With the error code overload a lookup that fails also counts as missing instead of
  // throwing a filesystem error.
  if (!fs::exists(dir / "secrets.se", ec))
    throw Error("decrypting " + fsx::display(path), Error("the secrets key is missing"));
  try {
    plain = devicekey::open_with(*devicekey::secrets_key(path), content);
  } catch (const Error& e) {
    // Only a failure that is final goes on to the renaming below. Anything else is thrown again,
    // because a later start may still open the file.
    if (!never_readable(e)) throw e.context("decrypting " + fsx::display(path));
    damaged = true;
  }
  OpenedStore out;
  if (!damaged) {
    try {
      out.store = LocalStore::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      out.journal = read_journal(dir / kJournalFile, store_tag(content.data(), content.size()));
      return out;
    } catch (const std::exception&) {
      damaged = true;
      // The store may already have been filled when the throw came, so it is reset: the caller
      // gets a complete store or an empty one.
      out.store = LocalStore{};
    }
  }
  // Keep the unreadable file for the user rather than writing over it.
  fs::path aside = path;
  aside += ".unreadable-" + std::to_string(util::now_ms());
  // Must succeed before an empty store is handed out, or the next save to this path would replace
  // the only copy of the messages. On failure the opening itself fails and the file stays where it
  // was.
  if (std::rename(path.c_str(), aside.c_str()) != 0)
    throw Error("keeping the unreadable " + fsx::display(path) + " aside", Error(std::strerror(errno)));
  // Set only on this path, which lets the caller tell a damaged store from a missing file; both
  // come with an empty store.
  out.kept_aside = aside;
  return out;
}

}  // namespace kor::messenger
