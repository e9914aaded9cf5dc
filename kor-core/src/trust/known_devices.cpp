/*
 * Decides which group members count as the devices they claim to be, by comparing identity and
 * signature key with a record shared with the MLS state. A look at a group's members takes first
 * devices on, holds doubtful ones and reports news. Acceptance, removal and vouching then move an
 * identity between the accepted, held and removed maps, while the trust queries only read them. A
 * removal is tied to one key, so the same identity under another key is judged afresh.
 */
#include "trust/known_devices.hpp"

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/state.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kor::trust {

using mls::Member;
using mls::Writer;
using mls::credential_identity;
using mls::hash;
using mls::kMaxDeviceNameBytes;
using mls::valid_group_id;

// The result refers to state.known, so its changes land in the state, which must outlive it; the
// identity and signer key are its own copies and do not follow later changes.
DeviceTrust device_trust(mls::MlsState& state) {
  return DeviceTrust(state.known, state.identity, state.signer.public_key);
}

SeenMember seen_member(const Member& member) {
  return SeenMember{credential_identity(member.credential).value_or(""), member.signature_key};
}

std::string user_of_identity(const std::string& identity) {
  auto name = split_identity(identity);
  return name ? name->user : identity;
}

// Uses the first 30 bytes of the digest: each group reads 5 bytes as one big-endian number and
// keeps its last five decimal digits. A remainder of 42 is padded to "00042", so the text has a
// fixed length. Changing the label, the field order or the arithmetic changes every fingerprint,
// and two devices could no longer compare theirs.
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
    for (size_t i = 0; i < 5; ++i) n = (n << 8) | digest[group * 5 + i];
    std::string digits = std::to_string(n % 100000);
    if (!out.empty()) out += ' ';
    out += std::string(5 - digits.size(), '0') + digits;
  }
  return out;
}

// This device's own identity is settled by its own key before the record is consulted, so a
// remembered entry cannot make another key pass for it.
bool DeviceTrust::trusted(const SeenMember& m) const {
  if (!split_identity(m.identity)) return false;
  if (m.identity == own_identity_) return m.key == own_key_;
  auto it = known_.keys.find(m.identity);
  return it != known_.keys.end() && it->second == m.key;
}

std::vector<DeviceNews> DeviceTrust::observe(const std::vector<Member>& members, bool strict,
                                             const std::set<std::string>* listed) {
  // With nothing remembered yet (a fresh state, or one kept from before keys
  // were remembered) every device is simply taken on.
  const bool first_look =
      known_.keys.empty() && known_.held.empty() && known_.removed.empty() && known_.owner_removed.empty() && !strict;
  // Two views of the users known before this look: users also counts those with merely held
  // devices, so a held device keeps its user's next one from being taken on silently;
  // accepted_users leaves them out, so a device held as unlisted can still be released. Neither
  // set grows in the loop, so two devices of one new user in the same list are both taken on.
  std::set<std::string> users;
  for (const auto& [identity, key] : known_.keys) users.insert(user_of_identity(identity));
  std::set<std::string> accepted_users = users;
  accepted_users.insert(user_of_identity(own_identity_));
  for (const auto& [identity, device] : known_.held) users.insert(user_of_identity(identity));
  users.insert(user_of_identity(own_identity_));
  std::vector<DeviceNews> news;
  std::set<std::string> reported;
  for (const auto& member : members) {
    SeenMember m = seen_member(member);
    if (trusted(m) || removed(m)) continue;
    const bool accepted_before = known_.keys.count(m.identity) != 0;
    // Under the right key this device was skipped above, so its identity here means a foreign key.
    // It is reported but not held, since accept would refuse it anyway.
    if (m.identity.empty() || m.identity == own_identity_) {
      if (reported.insert(m.identity).second) news.push_back({DeviceNews::Kind::key_changed, m.identity});
      continue;
    }
    // Only a device of a user the conversation lists may be taken on
    // without the user's word, and only when its identity splits.
    const auto name = split_identity(m.identity);
    const bool listed_user = name && (!listed || listed->count(name->user));
    if (!accepted_before && !strict && listed_user && !known_.held.count(m.identity) &&
        (first_look || !users.count(name->user))) {
      known_.keys.emplace(m.identity, m.key);
      known_.first_sight.insert(m.identity);
      continue;
    }
    // Held only because the conversation did not list its user yet (a list
    // older than the join): now listed, a first device of a user never
    // accepted is taken on as it would have been.
    if (!accepted_before && !strict && listed && listed_user && known_.held_unlisted.count(m.identity) &&
        !accepted_users.count(name->user)) {
      known_.held.erase(m.identity);
      known_.held_unlisted.erase(m.identity);
      known_.keys.emplace(m.identity, m.key);
      known_.first_sight.insert(m.identity);
      if (reported.insert(m.identity).second) news.push_back({DeviceNews::Kind::joined, m.identity});
      continue;
    }
    if (listed && !listed_user && !accepted_before && !known_.held.count(m.identity) && !strict)
      known_.held_unlisted.insert(m.identity);
    auto held = known_.held.find(m.identity);
    // The time is set when a device is first held or its held key changes; seeing the same key
    // again keeps the earlier time.
    if (held == known_.held.end() || held->second.key != m.key)
      known_.held[m.identity] = HeldDevice{m.key, static_cast<std::int64_t>(util::now_ms())};
    if (reported.insert(m.identity).second)
      news.push_back({accepted_before ? DeviceNews::Kind::key_changed : DeviceNews::Kind::new_device, m.identity});
  }
  return news;
}

std::vector<SeenMember> DeviceTrust::untrusted(const std::vector<Member>& members) const {
  std::vector<SeenMember> out;
  for (const auto& member : members)
    if (SeenMember m = seen_member(member); !trusted(m)) out.push_back(std::move(m));
  return out;
}

// Replaces any earlier key and clears the identity's other marks, so it is not accepted and held
// or removed at once. The remembered name goes too, which is why vouch sets it afterwards.
void DeviceTrust::accept(const std::vector<SeenMember>& members) {
  for (const auto& m : members)
    if (split_identity(m.identity) && m.identity != own_identity_) {
      known_.keys[m.identity] = m.key;
      known_.held.erase(m.identity);
      known_.held_unlisted.erase(m.identity);
      known_.first_sight.erase(m.identity);
      known_.names.erase(m.identity);
      known_.removed.erase(m.identity);
      known_.owner_removed.erase(m.identity);
    }
}

// The key must match as well: a device removed under one key that returns under another is not
// removed, and observe can hold it again.
bool DeviceTrust::removed(const SeenMember& m) const {
  auto it = known_.removed.find(m.identity);
  return (it != known_.removed.end() && it->second.key == m.key && m.identity != own_identity_) || removed_by_owner(m);
}

bool DeviceTrust::removed_by_owner(const SeenMember& m) const {
  auto it = known_.owner_removed.find(m.identity);
  return it != known_.owner_removed.end() && it->second.key == m.key && m.identity != own_identity_;
}

std::vector<SeenMember> DeviceTrust::waiting(const std::vector<Member>& members) const {
  std::vector<SeenMember> out = untrusted(members);
  std::erase_if(out, [&](const SeenMember& m) { return removed(m); });
  return out;
}

// An already accepted key of the same identity stays in the record: when a changed key is removed,
// the device under its old key remains trusted.
void DeviceTrust::remove(const SeenMember& m) {
  if (!split_identity(m.identity) || m.identity == own_identity_ || trusted(m)) return;
  known_.removed[m.identity] = HeldDevice{m.key, static_cast<std::int64_t>(util::now_ms())};
  known_.owner_removed.erase(m.identity);
  known_.held.erase(m.identity);
  known_.held_unlisted.erase(m.identity);
}

bool DeviceTrust::remove_by_owner(const SeenMember& by, const SeenMember& m) {
  // Only the owner's own word, from a device accepted here, about another
  // of its devices that nobody here accepted: it can only take a reader away.
  const auto owner = split_identity(by.identity);
  const auto of = split_identity(m.identity);
  if (!owner || !of || owner->user != of->user || by.identity == m.identity) return false;
  // The removed(m) test keeps the user's own removal of this key from being recorded again as the
  // owner's.
  if (!trusted(by) || m.identity == own_identity_ || trusted(m) || removed(m)) return false;
  known_.owner_removed[m.identity] = HeldDevice{m.key, static_cast<std::int64_t>(util::now_ms())};
  known_.held.erase(m.identity);
  known_.held_unlisted.erase(m.identity);
  return true;
}

// Drops the user's removal alone; one recorded from the device's owner stays in force.
bool DeviceTrust::take_back(const std::string& identity) { return known_.removed.erase(identity) != 0; }

bool DeviceTrust::vouch(const SeenMember& voucher, const SeenMember& device, const std::string& name) {
  const auto by = split_identity(voucher.identity);
  const auto of = split_identity(device.identity);
  if (!by || !of || by->user != of->user || voucher.identity == device.identity) return false;
  // An identity with any accepted key is refused, so a key change cannot be vouched for and stays
  // with the user to accept.
  if (!trusted(voucher) || device.identity == own_identity_ || known_.keys.count(device.identity)) return false;
  auto held = known_.held.find(device.identity);
  if ((held == known_.held.end() || held->second.key != device.key) && !removed_by_owner(device)) return false;
  // Checked before anything is written, so a bad name leaves the record unchanged; an empty name
  // passes and none is stored.
  if (name.size() > kMaxDeviceNameBytes || !utf8::valid(name)) return false;
  accept({device});
  if (!name.empty()) known_.names[device.identity] = name;
  return true;
}

// The pointer leads into the record, so a later note_roster for the same group changes the set it
// shows. Compare before noting.
const std::set<std::string>* DeviceTrust::roster(const Bytes& group_id) const {
  auto it = known_.rosters.find(group_id);
  return it == known_.rosters.end() ? nullptr : &it->second;
}

// Compares identities alone: a changed key or a second leaf with the same identity is no change. A
// first look that finds no identities returns false but still creates the entry, so roster then
// gives an empty set instead of null.
bool DeviceTrust::note_roster(const Bytes& group_id, const std::vector<Member>& members) {
  if (!valid_group_id(group_id)) return false;  // never written: the reader refuses it
  std::set<std::string> ids;
  for (const auto& member : members)
    if (auto m = seen_member(member); !m.identity.empty()) ids.insert(m.identity);
  auto& kept = known_.rosters[group_id];
  if (kept == ids) return false;
  kept = std::move(ids);
  return true;
}

}  // namespace kor::trust
