/*
 * Turns KnownDevices to bytes and back in four stored forms: accepted keys, held devices with
 * group rosters, origins with names, and the two removal lists, which share one layout. The
 * encoders copy sorted maps and sets into lists, so items are written in identity or group order.
 * The decoders collect into fresh containers and hand them over only after the reader has
 * finished, so a throw leaves the caller's record as it was. Identities and keys pass the same
 * checks in each form, except that removal lists also need an identity that split_identity
 * accepts.
 */
#include "mls/records/device_record.hpp"

#include <limits>

#include "mls/codec.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::mls {

namespace {
constexpr size_t kSignatureKeySize = 32;
constexpr size_t kMaxDeviceIdBytes = 128;
constexpr std::uint8_t kFirstSight = 1;
constexpr std::uint8_t kHeldUnlisted = 2;

// Only asks for non-empty UTF-8; it does not ask for a ':' or for two parts. Code that needs the
// user or the device must still call split_identity and handle nullopt.
std::string identity_of(const Bytes& id) {
  std::string identity(id.begin(), id.end());
  if (identity.empty() || !utf8::valid(identity)) throw Error("a known device without a text identity");
  return identity;
}

// Takes the key by value and gives it back, so callers can move it through the check. Only the
// length is tested, not whether the bytes form a usable key.
Bytes key_of(Bytes key) {
  if (key.size() != kSignatureKeySize) throw Error("a known device key of the wrong size");
  return key;
}
}  // namespace

Bytes KnownDevices::encode() const {
  Writer w;
  std::vector<std::pair<std::string, Bytes>> pairs(keys.begin(), keys.end());
  w.list(pairs, [](Writer& out, const std::pair<std::string, Bytes>& p) {
    out.vec(Bytes(p.first.begin(), p.first.end()));
    out.vec(p.second);
  });
  return w.take();
}

namespace {
// Runs one item's checks: a refusal throws, or with `skipped` leaves the
// item out and names it there.
template <class F>
void item_or_skip(std::vector<std::string>* skipped, const char* what, F&& f) {
  // Without a list the error passes straight to the caller and ends the whole decode. With one,
  // only a kor Error is caught here; other exceptions still go through.
  if (!skipped) return f();
  try {
    f();
  } catch (const Error& e) {
    skipped->push_back(std::string(what) + ": " + e.full());
  }
}
}  // namespace

KnownDevices KnownDevices::decode(const std::uint8_t* data, size_t size, std::vector<std::string>* skipped) {
  KnownDevices known;
  Reader r(data, size);
  r.list([&](Reader& item) {
    // Both fields are read before the checks begin, so a refused item leaves the reader at the
    // start of the next one. A failure in these reads is outside item_or_skip and refuses the
    // whole, even when `skipped` is given.
    Bytes id = item.vec();
    Bytes key = item.vec();
    item_or_skip(skipped, "a known device", [&] {
      std::string identity = identity_of(id);
      Bytes checked = key_of(std::move(key));
      // emplace does not overwrite, so on a repeat the first entry stands. With `skipped` the
      // later one is named and left out; without it the decode fails.
      if (!known.keys.emplace(std::move(identity), std::move(checked)).second) throw Error("a known device listed twice");
    });
  });
  r.finish();
  return known;
}

// Two lists follow each other in one buffer, held devices first and rosters second. decode_held
// reads them in that order, so the order is part of the form.
Bytes KnownDevices::encode_held() const {
  Writer w;
  std::vector<std::pair<std::string, HeldDevice>> waiting(held.begin(), held.end());
  w.list(waiting, [](Writer& out, const std::pair<std::string, HeldDevice>& p) {
    out.vec(Bytes(p.first.begin(), p.first.end()));
    out.vec(p.second.key);
    // The signed time is stored as its 64-bit pattern. A negative value would come out above the
    // int64 maximum, for example -1 as 2^64 - 1, which decode_held refuses.
    out.u64(static_cast<std::uint64_t>(p.second.since_ms));
  });
  std::vector<std::pair<Bytes, std::set<std::string>>> groups(rosters.begin(), rosters.end());
  w.list(groups, [](Writer& out, const std::pair<Bytes, std::set<std::string>>& g) {
    out.vec(g.first);
    std::vector<std::string> ids(g.second.begin(), g.second.end());
    out.list(ids, [](Writer& o, const std::string& id) { o.vec(Bytes(id.begin(), id.end())); });
  });
  return w.take();
}

void KnownDevices::decode_held(const std::uint8_t* data, size_t size, std::vector<std::string>* skipped) {
  // Both lists are gathered here and moved into the members after finish(), so a failure in the
  // second list cannot leave new held devices beside old rosters.
  std::map<std::string, HeldDevice> waiting;
  std::map<Bytes, std::set<std::string>> groups;
  Reader r(data, size);
  r.list([&](Reader& item) {
    Bytes id = item.vec();
    Bytes key = item.vec();
    std::uint64_t since = item.u64();
    item_or_skip(skipped, "a held device", [&] {
      std::string identity = identity_of(id);
      HeldDevice d;
      d.key = key_of(std::move(key));
      // Checked before the cast to signed: a value of 2^63 or more would turn into a negative
      // time.
      if (since > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("a held device seen before 1970");
      d.since_ms = static_cast<std::int64_t>(since);
      if (!waiting.emplace(std::move(identity), std::move(d)).second) throw Error("a held device listed twice");
    });
  });
  r.list([&](Reader& item) {
    Bytes group = item.vec();
    std::vector<Bytes> members;
    // Members are only collected as raw bytes here, so the inner list is read to its end before
    // any identity is judged.
    item.list([&](Reader& one) { members.push_back(one.vec()); });
    item_or_skip(skipped, "a group roster", [&] {
      if (group.empty()) throw Error("a group without an id");
      std::set<std::string> ids;
      // One bad or repeated member refuses the whole roster, not just that member. With `skipped`,
      // the group is then missing from `rosters` rather than present with a shortened list.
      for (const auto& m : members)
        if (!ids.insert(identity_of(m)).second) throw Error("a group member listed twice");
      if (!groups.emplace(std::move(group), std::move(ids)).second) throw Error("a group listed twice");
    });
  });
  r.finish();
  held = std::move(waiting);
  rosters = std::move(groups);
}

Bytes KnownDevices::encode_origins() const {
  // The union of three sources gives one item per identity, however many of them hold it. An
  // identity known only by a name is written too, with flags 0.
  std::set<std::string> ids(first_sight.begin(), first_sight.end());
  ids.insert(held_unlisted.begin(), held_unlisted.end());
  for (const auto& [identity, name] : names) ids.insert(identity);
  std::vector<std::string> list(ids.begin(), ids.end());
  Writer w;
  w.list(list, [&](Writer& out, const std::string& id) {
    out.vec(Bytes(id.begin(), id.end()));
    // The flags are independent bits: first sight alone gives 1, held unlisted alone 2, both 3.
    out.u8(static_cast<std::uint8_t>((first_sight.count(id) ? kFirstSight : 0) | (held_unlisted.count(id) ? kHeldUnlisted : 0)));
    auto name = names.find(id);
    // A missing name is written as empty text, and decode_origins makes no `names` entry from
    // empty text. A name stored as an empty string therefore comes back as no name.
    const std::string text = name == names.end() ? std::string() : name->second;
    out.vec(Bytes(text.begin(), text.end()));
  });
  return w.take();
}

// Has no `skipped` list: one refused item refuses them all, and the three members keep their
// earlier contents.
void KnownDevices::decode_origins(const std::uint8_t* data, size_t size) {
  std::set<std::string> seen, first, unlisted;
  std::map<std::string, std::string> given;
  Reader r(data, size);
  r.list([&](Reader& item) {
    std::string identity = identity_of(item.vec());
    const std::uint8_t flags = item.u8();
    // Values 0 to 3 pass; 4 or anything higher has a bit outside the two known ones.
    if (flags & ~(kFirstSight | kHeldUnlisted)) throw Error("a device origin with an unknown flag");
    Bytes name = item.vec();
    std::string text(name.begin(), name.end());
    if (text.size() > kMaxDeviceNameBytes || !utf8::valid(text)) throw Error("a device name that is not one");
    // Repeats are tracked in a set of their own, because an item with flags 0 and no name leaves
    // no trace in the other three.
    if (!seen.insert(identity).second) throw Error("a device origin listed twice");
    if (flags & kFirstSight) first.insert(identity);
    if (flags & kHeldUnlisted) unlisted.insert(identity);
    if (!text.empty()) given.emplace(identity, std::move(text));
  });
  r.finish();
  first_sight = std::move(first);
  held_unlisted = std::move(unlisted);
  names = std::move(given);
}

namespace {
// Serves both removal lists. The HeldDevice type is reused, so `since_ms` here holds the time of
// removal.
Bytes encode_list(const std::map<std::string, HeldDevice>& devices) {
  Writer w;
  std::vector<std::pair<std::string, HeldDevice>> list(devices.begin(), devices.end());
  w.list(list, [](Writer& out, const std::pair<std::string, HeldDevice>& p) {
    out.vec(Bytes(p.first.begin(), p.first.end()));
    out.vec(p.second.key);
    out.u64(static_cast<std::uint64_t>(p.second.since_ms));
  });
  return w.take();
}

void decode_list(std::map<std::string, HeldDevice>& devices, const std::uint8_t* data, size_t size) {
  std::map<std::string, HeldDevice> read;
  Reader r(data, size);
  r.list([&](Reader& item) {
    Bytes id = item.vec();
    Bytes key = item.vec();
    const std::uint64_t since = item.u64();
    std::string identity(id.begin(), id.end());
    // Stricter than identity_of: the text must also split into a user and a device, so "alice" is
    // refused and "alice:phone" passes.
    if (!utf8::valid(identity) || !split_identity(identity)) throw Error("a removed device without a device identity");
    if (key.size() != kSignatureKeySize) throw Error("a removed device key of the wrong size");
    if (since > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Error("a device removed before 1970");
    if (!read.emplace(std::move(identity), HeldDevice{std::move(key), static_cast<std::int64_t>(since)}).second)
      throw Error("a removed device listed twice");
  });
  r.finish();
  // Replaces the list rather than merging into it; entries that were there before and are not in
  // the data are gone.
  devices = std::move(read);
}
}  // namespace

// The text is the name the entry is stored under. Changing it would leave entries already written
// under the old name unfound.
Bytes removed_devices_key() {
  const std::string k = "removed-devices";
  return Bytes(k.begin(), k.end());
}

Bytes owner_removed_devices_key() {
  const std::string k = "owner-removed-devices";
  return Bytes(k.begin(), k.end());
}

Bytes encode_removed(const KnownDevices& known) { return encode_list(known.removed); }

void decode_removed(KnownDevices& known, const std::uint8_t* data, size_t size) {
  decode_list(known.removed, data, size);
}

Bytes encode_owner_removed(const KnownDevices& known) { return encode_list(known.owner_removed); }

void decode_owner_removed(KnownDevices& known, const std::uint8_t* data, size_t size) {
  decode_list(known.owner_removed, data, size);
}

// The limit counts bytes, not characters, so an id of multi-byte characters reaches it sooner.
bool valid_device_id(std::string_view device) {
  return !device.empty() && device.size() <= kMaxDeviceIdBytes && device.find(':') == std::string_view::npos &&
         utf8::valid(device);
}

// Splits at the first ':' and lets valid_device_id refuse a second one. "a:b" gives user "a" and
// device "b"; "a:b:c" would give device "b:c" and is refused. ":b" and "a:" fail because one part
// is empty.
std::optional<DeviceName> split_identity(const std::string& identity) {
  const size_t colon = identity.find(':');
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  DeviceName name{identity.substr(0, colon), identity.substr(colon + 1)};
  if (!valid_device_id(name.device) || !utf8::valid(name.user)) return std::nullopt;
  return name;
}

}  // namespace kor::mls
