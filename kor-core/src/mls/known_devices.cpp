/*
 * Remembers which signature key each device identity uses and judges group members against it.
 * DeviceTrust works on a KnownDevices it holds by reference, so what observe, accept and
 * note_roster change is what encode and encode_held later write. observe sorts unfamiliar members
 * into taken-on keys and held devices, accept moves a held device over to the keys, and trusted
 * and untrusted only look. The keys and the held part are stored as two separate byte strings:
 * decode builds a new value from the first, and decode_held fills an existing value from the
 * second.
 */
#include "mls/known_devices.hpp"

#include <limits>

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/state.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::mls {

namespace {
constexpr size_t kSignatureKeySize = 32;

// An empty identity is refused because seen_member uses the empty string for a member without a
// text identity, so it must not become a map key.
std::string identity_of(const Bytes& id) {
  std::string identity(id.begin(), id.end());
  if (identity.empty() || !utf8::valid(identity)) throw Error("a known device without a text identity");
  return identity;
}

Bytes key_of(Bytes key) {
  if (key.size() != kSignatureKeySize) throw Error("a known device key of the wrong size");
  return key;
}
}  // namespace

// std::map iterates in sorted order, so equal maps give the same bytes, whatever order the devices
// were added in.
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
  if (!skipped) return f();
  // Only Error counts as a refusal of the item; another exception, such as a failed allocation,
  // still ends the decoding.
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
    // Both fields are read before the checks, so a skipped item has been consumed whole and the
    // next one starts in the right place. A failing read here lies outside item_or_skip and throws
    // even when skipped is given.
    Bytes id = item.vec();
    Bytes key = item.vec();
    item_or_skip(skipped, "a known device", [&] {
      std::string identity = identity_of(id);
      Bytes checked = key_of(std::move(key));
      // emplace never overwrites, so when a repeat is skipped the first key listed for that
      // identity stays.
      if (!known.keys.emplace(std::move(identity), std::move(checked)).second) throw Error("a known device listed twice");
    });
  });
  r.finish();
  return known;
}

// Writes two lists back to back, the held devices and then the rosters; decode_held must read them
// in the same order.
Bytes KnownDevices::encode_held() const {
  Writer w;
  std::vector<std::pair<std::string, HeldDevice>> waiting(held.begin(), held.end());
  w.list(waiting, [](Writer& out, const std::pair<std::string, HeldDevice>& p) {
    out.vec(Bytes(p.first.begin(), p.first.end()));
    out.vec(p.second.key);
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

// Everything is gathered in local maps and moved into place after finish, so a throw leaves held
// and rosters as they were. On success both are replaced, not merged.
void KnownDevices::decode_held(const std::uint8_t* data, size_t size, std::vector<std::string>* skipped) {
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
      // since_ms is signed but stored as unsigned, so -1 would be written as 18446744073709551615.
      // Anything above the signed maximum is refused here, before the cast could turn it negative.
      if (since > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("a held device seen before 1970");
      d.since_ms = static_cast<std::int64_t>(since);
      if (!waiting.emplace(std::move(identity), std::move(d)).second) throw Error("a held device listed twice");
    });
  });
  r.list([&](Reader& item) {
    Bytes group = item.vec();
    std::vector<Bytes> members;
    item.list([&](Reader& one) { members.push_back(one.vec()); });
    // The checks cover the roster as a unit: one bad or repeated member drops the whole group, not
    // just that member.
    item_or_skip(skipped, "a group roster", [&] {
      if (group.empty()) throw Error("a group without an id");
      std::set<std::string> ids;
      for (const auto& m : members)
        if (!ids.insert(identity_of(m)).second) throw Error("a group member listed twice");
      if (!groups.emplace(std::move(group), std::move(ids)).second) throw Error("a group listed twice");
    });
  });
  r.finish();
  held = std::move(waiting);
  rosters = std::move(groups);
}

SeenMember seen_member(const Member& member) {
  return SeenMember{credential_identity(member.credential).value_or(""), member.signature_key};
}

// The last colon counts, so "a:b:c" gives "a:b" and a user part may itself hold colons.
std::string user_of_identity(const std::string& identity) {
  auto colon = identity.rfind(':');
  return colon == std::string::npos ? identity : identity.substr(0, colon);
}

// Each field is written through vec, which keeps the boundary between identity and key part of the
// hashed input. The result is six groups of five digits, 35 characters with the spaces. Changing
// the label or the field order changes every fingerprint.
std::string fingerprint(const std::string& identity, const Bytes& key) {
  Writer w;
  const std::string label = "korvale device fingerprint v1";
  w.vec(Bytes(label.begin(), label.end()));
  w.vec(Bytes(identity.begin(), identity.end()));
  w.vec(key);
  Bytes digest = hash(w.bytes());
  std::string out;
  for (size_t group = 0; group < 6; ++group) {
    std::uint64_t n = 0;
    // Five bytes make one 40-bit number, first byte highest, so the six groups use digest bytes 0
    // to 29. Bytes 0, 0, 0, 1, 2 give 258.
    for (size_t i = 0; i < 5; ++i) n = (n << 8) | digest[group * 5 + i];
    std::string digits = std::to_string(n % 100000);
    if (!out.empty()) out += ' ';
    // Leading zeros keep every group five digits long: 258 becomes "00258".
    out += std::string(5 - digits.size(), '0') + digits;
  }
  return out;
}

// This device's own identity is settled by own_key_ alone and never looked up in the map, so a
// stored entry under that name has no effect.
bool DeviceTrust::trusted(const SeenMember& m) const {
  if (m.identity.empty()) return false;
  if (m.identity == own_identity_) return m.key == own_key_;
  auto it = known_.keys.find(m.identity);
  return it != known_.keys.end() && it->second == m.key;
}

std::vector<DeviceNews> DeviceTrust::observe(const std::vector<Member>& members, bool strict) {
  // With nothing remembered yet (a fresh state, or one kept from before keys
  // were remembered) every device is simply taken on.
  const bool first_look = known_.keys.empty() && known_.held.empty() && !strict;
  // first_look and users are both fixed before the loop, so members taken on during this call
  // don't change how later ones are treated. Two devices of a user unknown at the start are both
  // taken on, and neither is reported.
  std::set<std::string> users;
  for (const auto& [identity, key] : known_.keys) users.insert(user_of_identity(identity));
  for (const auto& [identity, device] : known_.held) users.insert(user_of_identity(identity));
  users.insert(user_of_identity(own_identity_));
  std::vector<DeviceNews> news;
  std::set<std::string> reported;
  for (const auto& member : members) {
    SeenMember m = seen_member(member);
    if (trusted(m)) continue;
    const bool accepted_before = known_.keys.count(m.identity) != 0;
    // These two cases can be neither held nor accepted, so they are only reported. All members
    // without a text identity share one report, under the empty name.
    if (m.identity.empty() || m.identity == own_identity_) {
      if (reported.insert(m.identity).second) news.push_back({DeviceNews::Kind::key_changed, m.identity});
      continue;
    }
    // A device is taken on silently only if its identity has no key yet, the call is not strict,
    // and it is either the first look or the device of an unfamiliar user. A further device of a
    // familiar user falls through and is held.
    if (!accepted_before && !strict && !known_.held.count(m.identity) &&
        (first_look || !users.count(user_of_identity(m.identity)))) {
      known_.keys.emplace(m.identity, m.key);
      continue;
    }
    auto held = known_.held.find(m.identity);
    // The time is set when a key is first held and kept while that same key is seen again; a
    // different key replaces the entry and restarts it.
    if (held == known_.held.end() || held->second.key != m.key)
      known_.held[m.identity] = HeldDevice{m.key, static_cast<std::int64_t>(util::now_ms())};
    if (reported.insert(m.identity).second)
      news.push_back({accepted_before ? DeviceNews::Kind::key_changed : DeviceNews::Kind::new_device, m.identity});
  }
  return news;
}

// Unlike observe, this neither changes the store nor folds repeats: an identity present twice with
// untrusted keys is listed twice.
std::vector<SeenMember> DeviceTrust::untrusted(const std::vector<Member>& members) const {
  std::vector<SeenMember> out;
  for (const auto& member : members)
    if (SeenMember m = seen_member(member); !trusted(m)) out.push_back(std::move(m));
  return out;
}

void DeviceTrust::accept(const std::vector<SeenMember>& members) {
  for (const auto& m : members)
    if (!m.identity.empty() && m.identity != own_identity_) {
      // The key comes from the argument, not from the held entry, so callers must pass the key
      // that was actually accepted. It replaces an older key.
      known_.keys[m.identity] = m.key;
      known_.held.erase(m.identity);
    }
}

// Null means no roster was kept for the group. The pointer leads into the map: a later note_roster
// for the same group can change the set behind it, and decode_held replaces the whole map.
const std::set<std::string>* DeviceTrust::roster(const Bytes& group_id) const {
  auto it = known_.rosters.find(group_id);
  return it == known_.rosters.end() ? nullptr : &it->second;
}

bool DeviceTrust::note_roster(const Bytes& group_id, const std::vector<Member>& members) {
  if (!valid_group_id(group_id)) return false;  // never written: the reader refuses it
  // Only the set of identities is compared, so a changed key, a new order or a repeated member
  // does not count as a change.
  std::set<std::string> ids;
  for (const auto& member : members)
    if (auto m = seen_member(member); !m.identity.empty()) ids.insert(m.identity);
  auto& kept = known_.rosters[group_id];
  if (kept == ids) return false;
  kept = std::move(ids);
  return true;
}

}  // namespace kor::mls
