#include "mls/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "mls/crypto.hpp"
#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "tpm/sealed_journal.hpp"
#include "tpm/sealed_recovery.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace kor::mls {

namespace {

Credential basic_credential(const std::string& identity) {
  Credential c;
  c.type = kCredentialBasic;
  c.identity = Bytes(identity.begin(), identity.end());
  return c;
}

// Writes the cached groups and the known devices back into the storage,
// adding to `changed` (when given) the keys whose value this changes.
void store_groups(MlsState& state, std::set<Bytes>* changed) {
  std::unique_lock lock(state.storage.lock);
  auto put = [&](const Bytes& key, Bytes& b) {
    SecretBytes& stored = state.storage.entries[key];
    if (changed && (stored.size() != b.size() || !std::equal(b.begin(), b.end(), stored.begin())))
      changed->insert(key);
    stored = SecretBytes(b.begin(), b.end());
    wipe(b);
  };
  auto erase = [&](const Bytes& key) {
    if (state.storage.entries.erase(key) && changed) changed->insert(key);
  };
  for (const auto& [id, g] : state.groups) {
    Bytes b = g.serialize();
    put(group_key(id), b);
  }
  if (!state.known.keys.empty()) {
    Bytes b = state.known.encode();
    put(known_devices_key(), b);
  }
  // Held devices and group rosters only when there are any: a state
  // without them stays the one earlier versions wrote.
  if (!state.known.held.empty() || !state.known.rosters.empty()) {
    Bytes b = state.known.encode_held();
    put(held_devices_key(), b);
  } else {
    erase(held_devices_key());
  }
  if (!state.known.first_sight.empty() || !state.known.held_unlisted.empty() || !state.known.names.empty()) {
    Bytes b = state.known.encode_origins();
    put(device_origins_key(), b);
  } else {
    erase(device_origins_key());
  }
  if (!state.known.removed.empty()) {
    Bytes b = encode_removed(state.known);
    put(removed_devices_key(), b);
  } else {
    erase(removed_devices_key());
  }
  if (!state.known.owner_removed.empty()) {
    Bytes b = encode_owner_removed(state.known);
    put(owner_removed_devices_key(), b);
  } else {
    erase(owner_removed_devices_key());
  }
}

Bytes intake_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'i', 'n', 't', 'a', 'k', 'e', ':'});
  w.raw(group_id);
  return w.take();
}

Bytes refused_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'r', 'e', 'f', 'u', 's', 'e', 'd', ':'});
  w.raw(group_id);
  return w.take();
}

Bytes join_wait_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'j', 'o', 'i', 'n', '-', 'w', 'a', 'i', 't', ':'});
  w.raw(group_id);
  return w.take();
}

Bytes unfollowed_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'u', 'n', 'f', 'o', 'l', 'l', 'o', 'w', 'e', 'd', ':'});
  w.raw(group_id);
  return w.take();
}

// A record kept beside a group in the state's entries, stored and read in
// the record's own form (its encode and decode).
void put_record(MlsState& state, const Bytes& key, const Bytes& record) {
  std::unique_lock lock(state.storage.lock);
  state.storage.touched.insert(key);
  state.storage.entries[key] = SecretBytes(record.begin(), record.end());
}

template <class Record>
std::optional<Record> read_record(const MlsState& state, const Bytes& key) {
  std::shared_lock lock(state.storage.lock);
  auto it = state.storage.entries.find(key);
  if (it == state.storage.entries.end()) return std::nullopt;
  return Record::decode(it->second.data(), it->second.size());
}

[[noreturn]] void damaged(const std::string& why) { throw Error("MLS state damaged", Error(why)); }

}  // namespace

Identity MlsState::me() const { return Identity{signer.private_key, signer.public_key, credential, signing_key}; }

Bytes signer_key(const Bytes& public_key, std::uint16_t scheme) {
  Writer w;
  w.raw(Bytes{'s', 'i', 'g', 'n', 'e', 'r', ':'});
  w.u16(scheme);
  w.raw(public_key);
  return w.take();
}

Bytes group_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'g', 'r', 'o', 'u', 'p', ':'});
  w.raw(group_id);
  return w.take();
}

Bytes known_devices_key() { return Bytes{'k', 'n', 'o', 'w', 'n', '-', 'd', 'e', 'v', 'i', 'c', 'e', 's'}; }

Bytes held_devices_key() {
  const std::string k = "held-devices";
  return Bytes(k.begin(), k.end());
}

Bytes device_origins_key() {
  const std::string k = "device-origins";
  return Bytes(k.begin(), k.end());
}

namespace {

struct OtherIdentity {};

// Fills the storage from the plaintext of "mls.secret" and gives the
// signer's public key. Throws OtherIdentity for the file of another
// identity and kor::Error for content that is not an MLS state.
Bytes read_values(const SecretBytes& plain, const std::string& identity, MlsState& state) {
  json::Json doc;
  try {
    doc = json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  } catch (const Error& e) {
    throw Error("MLS state damaged", e);
  }
  if (!doc.is_object()) damaged("not an object");
  for (const char* k : {"identity", "signer_public", "values"})
    if (!doc.contains(k)) damaged(std::string("missing key \"") + k + "\"");
  if (!doc["identity"].is_string()) damaged("\"identity\" is not a string");
  if (doc["identity"].get<std::string>() != identity) throw OtherIdentity{};
  const auto& sp = doc["signer_public"];
  if (!sp.is_array()) damaged("\"signer_public\" is not an array");
  Bytes signer_public;
  for (const auto& n : sp) {
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) damaged("\"signer_public\" holds a non-byte");
    signer_public.push_back(static_cast<std::uint8_t>(n.get<std::uint64_t>()));
  }
  const auto& values = doc["values"];
  if (!values.is_array()) damaged("\"values\" is not an array");
  // One element that does not read costs that element, never the rest.
  for (const auto& pair : values) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      state.skipped.push_back("an element of \"values\" that is not a pair of strings");
      continue;
    }
    Bytes k, v;
    try {
      k = base64::decode_std(pair[0].get<std::string>());
      v = base64::decode_std(pair[1].get<std::string>());
    } catch (const Error& e) {
      state.skipped.push_back("an element of \"values\": " + e.full());
      continue;
    }
    state.storage.entries[std::move(k)] = SecretBytes(v.begin(), v.end());
    wipe(v);
  }
  return signer_public;
}

// Reads the device lists and the signer from the storage (the file's
// values with the journal applied). Throws kor::Error when the signer is
// missing.
void read_derived(MlsState& state, const Bytes& signer_public) {
  // The device lists read item by item; what was left out is written anew
  // without it by the next persist.
  auto read_list = [&](const Bytes& key, const char* what, auto&& decode) {
    auto it = state.storage.entries.find(key);
    if (it == state.storage.entries.end()) return;
    const size_t before = state.skipped.size();
    try {
      decode(it->second);
    } catch (const Error& e) {
      state.skipped.push_back(std::string(what) + ": " + e.full());
    }
    if (state.skipped.size() != before) state.storage.entries.erase(it);
  };
  read_list(known_devices_key(), "the known devices", [&](const SecretBytes& b) {
    state.known = KnownDevices::decode(b.data(), b.size(), &state.skipped);
  });
  read_list(held_devices_key(), "the held devices", [&](const SecretBytes& b) {
    state.known.decode_held(b.data(), b.size(), &state.skipped);
  });
  // What the origins say is only shown, never trusted on: a damaged entry
  // is dropped and costs nothing else.
  if (auto origins = state.storage.entries.find(device_origins_key()); origins != state.storage.entries.end()) {
    try {
      state.known.decode_origins(origins->second.data(), origins->second.size());
    } catch (const Error&) {
      state.storage.entries.erase(origins);
    }
  }
  // Removed devices that do not read come back as held ones, asked about again.
  if (auto removed = state.storage.entries.find(removed_devices_key()); removed != state.storage.entries.end()) {
    try {
      decode_removed(state.known, removed->second.data(), removed->second.size());
    } catch (const Error& e) {
      state.skipped.push_back(std::string("the removed devices: ") + e.full());
      state.storage.entries.erase(removed);
    }
  }
  if (auto removed = state.storage.entries.find(owner_removed_devices_key());
      removed != state.storage.entries.end()) {
    try {
      decode_owner_removed(state.known, removed->second.data(), removed->second.size());
    } catch (const Error& e) {
      state.skipped.push_back(std::string("the devices their owner removed: ") + e.full());
      state.storage.entries.erase(removed);
    }
  }
  auto it = state.storage.entries.find(signer_key(signer_public, kSignatureEd25519));
  if (it == state.storage.entries.end() || it->second.size() != 32) throw Error("MLS signature key missing");
  state.signer.private_key = SecretBytes(it->second.begin(), it->second.end());
  state.signer.public_key = signer_public;
  if (ed25519_public(state.signer.private_key) != signer_public) throw Error("MLS signature key missing");
}

void fresh_signer(MlsState& state) {
  state.storage.entries.clear();
  state.known = KnownDevices{};
  state.signer.private_key = random_secret(32);
  state.signer.public_key = ed25519_public(state.signer.private_key);
  state.storage.entries[signer_key(state.signer.public_key, kSignatureEd25519)] = state.signer.private_key;
}

// The first kMaxMlsJournal bytes of the journal (the writer never lets it
// grow past them); none when there is no journal. Errors: "reading <path>:
// <os error>".
std::optional<Bytes> read_journal_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  auto failed = [&](int err) { return Error("reading " + fsx::display(path), Error(std::strerror(err))); };
  if (fd < 0) throw failed(errno);
  Bytes out(kMaxMlsJournal);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw failed(err);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// One change set as a journal entry: the tag of the file it follows, then
// each key with its value (1) or its removal (0).
Bytes encode_change(const Bytes& file_tag, const std::set<Bytes>& keys, const Storage& storage) {
  Writer w;
  w.raw(file_tag);
  for (const Bytes& key : keys) {
    w.vec(key);
    auto it = storage.entries.find(key);
    if (it == storage.entries.end()) {
      w.u8(0);
    } else {
      w.u8(1);
      w.vec(it->second);
    }
  }
  return w.take();
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& path) {
  return path.parent_path() / (path.stem().string() + ".journal" + path.extension().string());
}

size_t apply_journal(MlsState& state, const Bytes& file_tag, const devicekey::SecureEnclaveKey& key,
                     const std::uint8_t* data, size_t size) {
  size_t applied = 0;
  for (SecretBytes& plain : devicekey::read_sealed_entries(key, data, size)) {
    std::vector<std::pair<Bytes, std::optional<SecretBytes>>> changes;
    try {
      Reader r(plain.data(), plain.size());
      if (r.raw(devicekey::kSealedTagSize) != file_tag) continue;  // folded into the file already
      while (!r.empty()) {
        Bytes k = r.vec();
        const std::uint8_t present = r.u8();
        if (present > 1) decode_error("a journal entry that is neither a value nor a removal");
        if (present == 0) {
          changes.emplace_back(std::move(k), std::nullopt);
          continue;
        }
        Bytes v = r.vec();
        changes.emplace_back(std::move(k), SecretBytes(v.begin(), v.end()));
        wipe(v);
      }
    } catch (const Error&) {
      break;  // nothing after an entry that does not read is applied
    }
    std::unique_lock lock(state.storage.lock);
    for (auto& [k, v] : changes) {
      if (v)
        state.storage.entries[k] = std::move(*v);
      else
        state.storage.entries.erase(k);
    }
    ++applied;
  }
  return applied;
}

std::unique_ptr<MlsState> open(std::filesystem::path path, const std::string& identity) {
  auto state = std::make_unique<MlsState>();
  state->claim = fsx::FileClaim::take(path, "the MLS state");
  // A fault that may pass (the file or "secrets.se" unreadable, the secrets
  // key unusable) throws here and leaves the file as it is.
  devicekey::SealedOpening found = devicekey::open_sealed_or_damaged(path);
  bool damaged_file = found.status == devicekey::SealedOpening::Damaged;
  if (found.status == devicekey::SealedOpening::Opened) {
    std::optional<Bytes> signer_public;
    try {
      signer_public = read_values(found.plaintext, identity, *state);
    } catch (const OtherIdentity&) {
      throw Error("the MLS state belongs to another identity");
    } catch (const Error&) {
      damaged_file = true;  // opens, but is not an MLS state of this program
    }
    found.plaintext = SecretBytes();  // zeroed on release
    if (signer_public) {
      // The changes written since the file. A journal that cannot be read
      // now is a fault that may pass: the persist below would remove it.
      if (std::optional<Bytes> journal = read_journal_file(journal_path(path))) {
        apply_journal(*state, found.tag, *devicekey::secrets_key(path), journal->data(), journal->size());
        wipe(*journal);
      }
      try {
        read_derived(*state, *signer_public);
      } catch (const Error&) {
        damaged_file = true;
      }
    }
  }
  if (damaged_file) devicekey::keep_damaged_aside(path);  // before the fresh state replaces it
  if (found.status != devicekey::SealedOpening::Opened || damaged_file) fresh_signer(*state);
  state->credential = basic_credential(identity);
  state->identity = identity;
  state->sealer = std::make_shared<devicekey::Sealer>(devicekey::secrets_key(path)->public_key());
  state->signing_key = std::make_shared<const Ed25519Signer>(state->signer.private_key);
  state->path = std::move(path);
  persist(*state);
  return state;
}

namespace {

[[noreturn]] void lost_to_another_holder(MlsState& state) {
  state.written.lost = true;
  state.written.journal_usable = false;
  throw Error("the MLS state on disk was written by another holder");
}

// Fails when "mls.secret" is no longer the file this state last wrote (a
// file it cannot read now is left to the write to find out about).
void check_file_followed(MlsState& state) {
  if (state.written.lost) lost_to_another_holder(state);
  if (state.written.file_tag.empty()) return;  // not written yet by this state
  std::optional<Bytes> on_disk;
  try {
    on_disk = devicekey::sealed_file_tag(state.path);
  } catch (const Error&) {
    return;
  }
  if (on_disk != state.written.file_tag) lost_to_another_holder(state);
}

}  // namespace

void persist(MlsState& state) {
  if (state.closed) throw Error(kMlsStateClosed);
  check_file_followed(state);
  // Until the new file and the journal's removal are through, the storage
  // may hold what the disk does not: no entry is appended.
  state.written.journal_usable = false;
  store_groups(state, nullptr);
  json::OrderedJson pairs = json::OrderedJson::array();
  {
    std::unique_lock lock(state.storage.lock);
    for (const auto& [k, v] : state.storage.entries) {
      Bytes plain(v.begin(), v.end());
      pairs.push_back({base64::encode_std(k), base64::encode_std(plain)});
      wipe(plain);
    }
    state.storage.touched.clear();
  }
  json::OrderedJson doc = json::OrderedJson::object();
  doc["identity"] = state.identity;
  json::OrderedJson pub = json::OrderedJson::array();
  for (auto b : state.signer.public_key) pub.push_back(b);
  doc["signer_public"] = std::move(pub);
  doc["values"] = std::move(pairs);
  std::string text = json::dump(doc);
  SecretBytes bytes(text.begin(), text.end());
  wipe(text);
  Bytes sealed = state.sealer ? state.sealer->seal(bytes.data(), bytes.size())
                              : devicekey::seal(devicekey::secrets_key(state.path)->public_key(), bytes.data(),
                                                bytes.size());
  const Bytes new_tag(sealed.end() - static_cast<std::ptrdiff_t>(devicekey::kSealedTagSize), sealed.end());
  try {
    fsx::replace_file(state.path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()),
                      0600);
  } catch (const std::exception&) {
    // A failure after the rename (the folder's flush) leaves the new file
    // in place: it is the one this state follows from now on.
    try {
      if (devicekey::sealed_file_tag(state.path) == new_tag) state.written.file_tag = new_tag;
    } catch (const std::exception&) {
    }
    throw;
  }
  state.written.file_tag = new_tag;
  state.written.journal_size = 0;
  // Folded in: the journal starts again after this file. (Left behind, its
  // entries name the file before and are never applied.)
  std::error_code ec;
  std::filesystem::remove(journal_path(state.path), ec);
  state.written.journal_usable = !ec;
}

void persist_by_journal(MlsState& state) {
  if (state.closed) throw Error(kMlsStateClosed);
  if (!state.sealer || !state.written.journal_usable ||
      state.written.file_tag.size() != devicekey::kSealedTagSize)
    return persist(state);
  std::set<Bytes> changed;
  store_groups(state, &changed);
  Bytes entry;
  {
    std::unique_lock lock(state.storage.lock);
    changed.merge(state.storage.touched);
    state.storage.touched.clear();
    entry = encode_change(state.written.file_tag, changed, state.storage);
  }
  if (state.written.journal_size + 4 + devicekey::kSealedOverhead + entry.size() > kMaxMlsJournal) {
    wipe(entry);
    return persist(state);
  }
  // The entry follows the file and the entries this state wrote, never a
  // file another holder wrote since: there it would name a file nothing
  // applies it to, or a state the other holder has moved on from.
  try {
    check_file_followed(state);
  } catch (const Error&) {
    wipe(entry);
    throw;
  }
  // From here until the entry is on disk, a failure leaves the journal
  // unusable: the next write is a whole file.
  state.written.journal_usable = false;
  try {
    state.written.journal_size = devicekey::append_sealed_entry(
        *state.sealer, journal_path(state.path), entry.data(), entry.size(), devicekey::Flush::Data,
        state.written.journal_size);
  } catch (const Error& e) {
    if (e.message().ends_with(" changed on disk")) {
      wipe(entry);
      lost_to_another_holder(state);
    }
    wipe(entry);
    return persist(state);  // the journal may end in a torn entry: the file takes everything
  }
  wipe(entry);
  state.written.journal_usable = true;
}

std::string close(MlsState& state) {
  std::string failure;
  if (!state.closed && !state.written.lost && (state.written.journal_size > 0 || !state.written.journal_usable)) {
    try {
      persist(state);
    } catch (const std::exception& e) {
      failure = Error::from(e).full();
    }
  }
  state.closed = true;
  state.claim.release();
  return failure;
}

std::optional<std::int64_t> intake_mark(const MlsState& state, const Bytes& group_id) {
  std::shared_lock lock(state.storage.lock);
  auto it = state.storage.entries.find(intake_key(group_id));
  if (it == state.storage.entries.end() || it->second.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : it->second) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

void set_intake_mark(MlsState& state, const Bytes& group_id, std::int64_t seq) {
  bool held = state.groups.count(group_id) != 0;
  std::unique_lock lock(state.storage.lock);
  if (!held && !state.storage.entries.count(group_key(group_id))) return;
  state.storage.touched.insert(intake_key(group_id));
  SecretBytes& stored = state.storage.entries[intake_key(group_id)];
  std::uint64_t before = 0;
  if (stored.size() == 8)
    for (auto b : stored) before = (before << 8) | b;
  Writer w;
  w.u64(std::max(before, static_cast<std::uint64_t>(std::max<std::int64_t>(seq, 0))));
  Bytes b = w.take();
  stored = SecretBytes(b.begin(), b.end());
}

namespace {
const std::string kOutgoing = "outgoing:";

Bytes outgoing_key(const std::string& conversation, const std::string& id) {
  std::string k = kOutgoing + conversation;
  k.push_back('\n');
  k += id;
  return Bytes(k.begin(), k.end());
}
}  // namespace

void keep_outgoing(MlsState& state, const std::string& conversation, const std::string& id, const std::string& record) {
  std::unique_lock lock(state.storage.lock);
  state.storage.touched.insert(outgoing_key(conversation, id));
  state.storage.entries[outgoing_key(conversation, id)] = SecretBytes(record.begin(), record.end());
}

void drop_outgoing(MlsState& state, const std::string& conversation, const std::string& id) {
  std::unique_lock lock(state.storage.lock);
  const Bytes key = outgoing_key(conversation, id);
  if (state.storage.entries.erase(key)) state.storage.touched.insert(key);
}

std::vector<std::pair<std::string, std::string>> outgoing(const MlsState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  std::shared_lock lock(state.storage.lock);
  const Bytes prefix(kOutgoing.begin(), kOutgoing.end());
  for (auto it = state.storage.entries.lower_bound(prefix);
       it != state.storage.entries.end() && it->first.size() >= prefix.size() &&
       std::equal(prefix.begin(), prefix.end(), it->first.begin());
       ++it) {
    std::string key(it->first.begin() + static_cast<std::ptrdiff_t>(prefix.size()), it->first.end());
    size_t nl = key.find('\n');
    if (nl == std::string::npos) continue;
    out.emplace_back(key.substr(0, nl), std::string(it->second.begin(), it->second.end()));
  }
  return out;
}

Group& load_group(MlsState& state, const Bytes& group_id) {
  auto it = state.groups.find(group_id);
  if (it != state.groups.end()) return it->second;
  SecretBytes stored;
  {
    std::shared_lock lock(state.storage.lock);
    auto s = state.storage.entries.find(group_key(group_id));
    if (s == state.storage.entries.end()) throw Error("not in the MLS group of this conversation");
    stored = s->second;
  }
  Group g;
  try {
    g = Group::deserialize(stored.data(), stored.size());
  } catch (const Error& e) {
    throw Error("loading the MLS group: " + e.full());
  }
  return state.groups.emplace(group_id, std::move(g)).first->second;
}

Bytes export_group_info(const MlsState& state, const Bytes& group_id) {
  auto it = state.groups.find(group_id);
  if (it == state.groups.end()) throw Error("no group");
  std::vector<Extension> extra;
  std::optional<JoinWait> wait;
  {
    std::shared_lock lock(state.storage.lock);
    if (auto w = state.storage.entries.find(join_wait_key(group_id)); w != state.storage.entries.end())
      wait = JoinWait::decode(w->second.data(), w->second.size());
    else if (auto old = state.storage.entries.find(unfollowed_key(group_id)); old != state.storage.entries.end())
      wait = JoinWait::decode_legacy(old->second.data(), old->second.size());
  }
  // Whoever joins from this GroupInfo while this device's own join waits
  // learns whose word the group rests on, and waits for someone else's.
  if (wait && it->second.is_active() && it->second.epoch() >= wait->epoch) {
    std::set<std::string> users = wait->provenance;
    users.insert(wait->signer_user);
    extra.push_back(provenance_extension(users));
  }
  return it->second.group_info(state.me(), extra);
}

std::pair<Bytes, Bytes> join_external(MlsState& state, const Bytes& group_id, const Bytes& group_info_message,
                                      const std::optional<JoinWait>& wait) {
  if (!valid_group_id(group_id)) throw Error("a group without an id");
  MlsMessage msg = decode<MlsMessage>(group_info_message);
  if (msg.wire_format != kWireGroupInfo) throw Error("not a GroupInfo");
  std::pair<Group, Bytes> joined;
  try {
    if (msg.group_info.group_context.group_id != group_id) throw Error("the GroupInfo belongs to another group");
    if (auto awaited = awaited_group(state, group_id)) {
      // At the commit's own epoch only the group it made is the members';
      // a later one is whatever the group became, joined like any group
      // (the joiner waits for the members' word, and checks every device).
      if (msg.group_info.group_context.epoch < awaited->epoch) throw Error(kAwaitedGroupNotPostedYet);
      if (msg.group_info.group_context.epoch == awaited->epoch && !awaited->describes(msg.group_info))
        throw Error(kNotTheAwaitedGroup);
    }
    joined = Group::join_external(msg.group_info, state.me());
  } catch (const Error& e) {
    throw Error("external join: " + e.full());
  }
  // Only a join that worked replaces the group held so far.
  {
    std::unique_lock lock(state.storage.lock);
    state.storage.entries.erase(intake_key(group_id));
    state.storage.entries.erase(refused_key(group_id));
    state.storage.entries.erase(awaited_group_key(group_id));
    state.storage.entries.erase(unfollowed_key(group_id));
    state.storage.entries.erase(join_wait_key(group_id));
  }
  state.groups[group_id] = std::move(joined.first);
  if (wait) note_unfollowed_join(state, group_id, *wait);
  Bytes info = export_group_info(state, group_id);
  persist(state);
  return {std::move(joined.second), std::move(info)};
}

void forget_group(MlsState& state, const Bytes& group_id) {
  bool loaded = false;
  try {
    load_group(state, group_id);
    loaded = true;
  } catch (const std::exception&) {
  }
  {
    std::unique_lock lock(state.storage.lock);
    if (loaded) state.storage.entries.erase(group_key(group_id));
    state.storage.entries.erase(intake_key(group_id));
    state.storage.entries.erase(refused_key(group_id));
    state.storage.entries.erase(awaited_group_key(group_id));
    state.storage.entries.erase(unfollowed_key(group_id));
    state.storage.entries.erase(join_wait_key(group_id));
  }
  state.groups.erase(group_id);
  persist(state);
}

bool valid_group_id(const Bytes& group_id) { return !group_id.empty() && group_id.size() <= 255; }

KeptGroup keep_group(MlsState& state, const Bytes& group_id) {
  KeptGroup kept{group_id, {}};
  std::optional<SecretBytes> current;
  if (auto it = state.groups.find(group_id); it != state.groups.end()) {
    Bytes b = it->second.serialize();
    current = SecretBytes(b.begin(), b.end());
    wipe(b);
  }
  std::shared_lock lock(state.storage.lock);
  for (const Bytes& key : {group_key(group_id), intake_key(group_id), refused_key(group_id), awaited_group_key(group_id),
                          unfollowed_key(group_id), join_wait_key(group_id)}) {
    auto it = state.storage.entries.find(key);
    kept.entries[key] = it == state.storage.entries.end() ? std::nullopt : std::optional<SecretBytes>(it->second);
  }
  if (current) kept.entries[group_key(group_id)] = std::move(current);
  return kept;
}

void restore_group(MlsState& state, const KeptGroup& kept) {
  state.groups.erase(kept.group_id);
  {
    std::unique_lock lock(state.storage.lock);
    for (const auto& [key, value] : kept.entries) {
      if (value)
        state.storage.entries[key] = *value;
      else
        state.storage.entries.erase(key);
    }
  }
  persist(state);
}

void note_refused_change(MlsState& state, const Bytes& group_id, RefusedChange change) {
  Writer w;
  w.u64(change.epoch);
  w.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(change.seq, 0)));
  Bytes b = w.take();
  std::unique_lock lock(state.storage.lock);
  state.storage.touched.insert(refused_key(group_id));
  state.storage.entries[refused_key(group_id)] = SecretBytes(b.begin(), b.end());
}

std::optional<RefusedChange> refused_change(MlsState& state, const Bytes& group_id) {
  SecretBytes stored;
  {
    std::shared_lock lock(state.storage.lock);
    auto it = state.storage.entries.find(refused_key(group_id));
    if (it == state.storage.entries.end() || it->second.size() != 16) return std::nullopt;
    stored = it->second;
  }
  RefusedChange change;
  std::uint64_t seq = 0;
  for (size_t i = 0; i < 8; ++i) change.epoch = (change.epoch << 8) | stored[i];
  for (size_t i = 8; i < 16; ++i) seq = (seq << 8) | stored[i];
  change.seq = static_cast<std::int64_t>(std::min<std::uint64_t>(seq, std::numeric_limits<std::int64_t>::max()));
  try {
    if (load_group(state, group_id).epoch() != change.epoch) return std::nullopt;  // the group moved on since
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return change;
}

Group& create_group(MlsState& state, const Bytes& group_id) {
  if (!valid_group_id(group_id)) throw Error("a group without an id");
  Group g = Group::create(group_id, state.me());
  state.groups[group_id] = std::move(g);
  return state.groups[group_id];
}

std::vector<Member> members_of_devices(const Group& group, const std::vector<std::string>& device_ids) {
  std::vector<Member> out;
  for (auto& m : group.members()) {
    auto id = credential_identity(m.credential);
    auto name = id ? split_identity(*id) : std::nullopt;
    if (name && std::find(device_ids.begin(), device_ids.end(), name->device) != device_ids.end()) out.push_back(m);
  }
  return out;
}

std::optional<std::string> credential_identity(const Credential& credential) {
  if (credential.type != kCredentialBasic) return std::nullopt;
  std::string s(credential.identity.begin(), credential.identity.end());
  if (!utf8::valid(s)) return std::nullopt;
  return s;
}

Bytes awaited_group_key(const Bytes& group_id) {
  Writer w;
  w.raw(Bytes{'a', 'w', 'a', 'i', 't', 'e', 'd', ':'});
  w.raw(group_id);
  return w.take();
}

void note_awaited_group(MlsState& state, const Bytes& group_id, const CommitOutcome& outcome) {
  put_record(state, awaited_group_key(group_id), outcome.encode());
}

std::optional<CommitOutcome> awaited_group(MlsState& state, const Bytes& group_id) {
  const std::optional<CommitOutcome> outcome = read_record<CommitOutcome>(state, awaited_group_key(group_id));
  if (!outcome || outcome->group_id != group_id || outcome->epoch == 0) return std::nullopt;
  try {
    const Group& group = load_group(state, group_id);
    // Left by the commit, the group stands at the commit's epoch, inactive.
    if (group.is_active() ? group.epoch() + 1 != outcome->epoch : group.epoch() != outcome->epoch) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return outcome;
}

void note_unfollowed_join(MlsState& state, const Bytes& group_id, const JoinWait& join) {
  put_record(state, join_wait_key(group_id), join.encode());
  const Bytes legacy = join.encode_legacy();
  if (!legacy.empty()) {
    put_record(state, unfollowed_key(group_id), legacy);
  } else {
    std::unique_lock lock(state.storage.lock);
    if (state.storage.entries.erase(unfollowed_key(group_id))) state.storage.touched.insert(unfollowed_key(group_id));
  }
}

std::optional<JoinWait> unfollowed_join(MlsState& state, const Bytes& group_id) {
  std::optional<JoinWait> join;
  {
    std::shared_lock lock(state.storage.lock);
    if (auto it = state.storage.entries.find(join_wait_key(group_id)); it != state.storage.entries.end())
      join = JoinWait::decode(it->second.data(), it->second.size());
    else if (auto old = state.storage.entries.find(unfollowed_key(group_id)); old != state.storage.entries.end())
      join = JoinWait::decode_legacy(old->second.data(), old->second.size());
  }
  if (!join) return std::nullopt;
  try {
    const Group& group = load_group(state, group_id);
    if (!group.is_active() || group.epoch() < join->epoch) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return join;
}

void note_join_followed(MlsState& state, const Bytes& group_id) {
  std::unique_lock lock(state.storage.lock);
  for (const Bytes& key : {unfollowed_key(group_id), join_wait_key(group_id)})
    if (state.storage.entries.erase(key)) state.storage.touched.insert(key);
}

std::optional<std::string> group_info_signer(const GroupInfo& info) {
  for (const auto& e : info.extensions)
    if (e.type == kExtRatchetTree) {
      try {
        const RatchetTree tree = RatchetTree::decode(e.data);
        if (const LeafNode* leaf = tree.leaf(info.signer)) return credential_identity(leaf->credential);
      } catch (const Error&) {
      }
      return std::nullopt;
    }
  return std::nullopt;
}

}  // namespace kor::mls
