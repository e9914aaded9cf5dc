// The signature keys of the member devices this device has seen, remembered
// the first time a device of a user never seen before shows up in a group
// (trust on first use), the devices held until the user accepts them (a new
// device of a known user, a changed key), the devices last seen in each
// group, and the checks made with them: whether a member is the device it
// claims to be, which members of a group are new or changed their key, and
// taking a device on.
//
// A device is named by its credential identity, "<user id>:<device id>",
// with exactly one ':': neither part may hold the separator, so the text
// splits one way only. An identity that does not split is never trusted.
// This device's own identity is trusted under its own signer only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mls/group.hpp"

namespace kor::trust {

// A device seen under a key the user has not accepted yet.
struct HeldDevice {
  Bytes key;
  std::int64_t since_ms = 0;  // when it was first seen under that key

  bool operator==(const HeldDevice&) const = default;
};

struct KnownDevices {
  std::map<std::string, Bytes> keys;  // identity -> accepted Ed25519 signature key
  std::map<std::string, HeldDevice> held;  // identity -> key waiting for the user
  // Group id -> the identities of its members when this device last looked.
  std::map<Bytes, std::set<std::string>> rosters;
  // Identities taken on first sight and not accepted by the user since.
  std::set<std::string> first_sight;
  // Held identities that would have been taken on first sight but for their
  // user not being listed by the conversation when they were seen.
  std::set<std::string> held_unlisted;
  // Identity -> the name its owner's other device gave it when vouching.
  std::map<std::string, std::string> names;
  // Identity -> the key the user removed it under, and when: that device
  // is put out of every group again without asking (removed_devices.hpp).
  std::map<std::string, HeldDevice> removed;
  // Identity -> the key under which another device of the same user, itself
  // accepted here, removed it from a group, and when: nobody's to accept
  // any more, it is put out again like a removed device until an accepted
  // device of its user vouches for it (removed_devices.hpp).
  std::map<std::string, HeldDevice> owner_removed;

  // The stored form of `keys`: a list of (identity, key) pairs. decode
  // refuses anything else with a kor::Error (a key that is not 32 bytes, an
  // identity that is not UTF-8 text, a repeated identity, trailing bytes).
  // With `skipped`, an item that is whole but refused (the key, the
  // identity, a repeat; for decode_held also the group id, the time) is
  // left out and named there, and only bytes that do not read as lists
  // refuse the whole.
  Bytes encode() const;
  static KnownDevices decode(const std::uint8_t* data, size_t size, std::vector<std::string>* skipped = nullptr);
  // The stored form of `held` and `rosters`, kept apart so that the form
  // above stays what earlier versions read: a list of (identity, key,
  // since) and a list of (group id, list of identities). decode_held fills
  // both or refuses like decode (also a group id that is empty, a time
  // below zero, an identity twice in one group).
  Bytes encode_held() const;
  void decode_held(const std::uint8_t* data, size_t size, std::vector<std::string>* skipped = nullptr);
  // The stored form of `first_sight`, `held_unlisted` and `names`, apart
  // again: a list of (identity, flags: 1 first sight, 2 held unlisted,
  // name). decode_origins refuses like decode (also an identity twice,
  // another flag, a name that is not UTF-8 or too long).
  Bytes encode_origins() const;
  void decode_origins(const std::uint8_t* data, size_t size);
};

// A device id as it may appear in an identity, an envelope or a server's
// list: not empty, UTF-8, and without the identity's separator ':'.
bool valid_device_id(std::string_view device);

// The two parts of an identity, or nothing when it does not split one way.
struct DeviceName {
  std::string user;
  std::string device;
};
std::optional<DeviceName> split_identity(const std::string& identity);

// Who a member is and under which key, as the checks see it.
struct SeenMember {
  std::string identity;  // empty when the credential holds no text identity
  Bytes key;
};
SeenMember seen_member(const mls::Member& member);

// The user part of an identity; the whole text when it does not split.
std::string user_of_identity(const std::string& identity);

// The text both people read to each other to check a device: a digest of
// its identity and signature key as six groups of five digits.
std::string fingerprint(const std::string& identity, const Bytes& key);

// What one look at a group's members found.
struct DeviceNews {
  // new_device and key_changed are held; joined is a device that came into
  // a group under way and is trusted (taken on first sight, or accepted
  // before).
  enum class Kind { new_device, key_changed, joined };
  Kind kind = Kind::new_device;
  std::string identity;
};

class DeviceTrust {
 public:
  DeviceTrust(KnownDevices& known, std::string own_identity, Bytes own_key)
      : known_(known), own_identity_(std::move(own_identity)), own_key_(std::move(own_key)) {}

  // True when the member is the remembered key of its identity.
  bool trusted(const SeenMember& m) const;
  // Looks at members: a device of a user never seen before is remembered
  // at once (silently; so is every device on the first look, while nothing
  // is remembered yet), unless `strict`. Every other device not under its
  // accepted key is held (new_device when it was never accepted, else
  // key_changed) and stays untrusted; this device's own identity under
  // another key is reported as key_changed and never held. Every device is
  // reported once per call. With `listed` (the users the conversation
  // lists), a device whose user is not among them is held in any case; held
  // for that alone, it is taken on like any first device of its user once
  // the conversation lists the user (reported as joined).
  std::vector<DeviceNews> observe(const std::vector<mls::Member>& members, bool strict = false,
                                  const std::set<std::string>* listed = nullptr);
  // The members that are not trusted.
  std::vector<SeenMember> untrusted(const std::vector<mls::Member>& members) const;
  // True when the member is a device the user removed, or its owner
  // removed, under the key it was removed under.
  bool removed(const SeenMember& m) const;
  // True when the member is a device its owner removed, under that key.
  bool removed_by_owner(const SeenMember& m) const;
  // The untrusted members that wait for the user: all but the removed ones,
  // which go again without asking.
  std::vector<SeenMember> waiting(const std::vector<mls::Member>& members) const;
  // Remembers the held device as removed by the user; it is held no more.
  void remove(const SeenMember& m);
  // Remembers that `by`, a device this one accepted, removed `m`, another
  // device of the same user that is not accepted here: it waits for nobody
  // and goes again without asking. False (and nothing changed) when any of
  // that does not hold.
  bool remove_by_owner(const SeenMember& by, const SeenMember& m);
  // Forgets that the user removed the device: its next return is held and
  // shown again. False when it was not removed.
  bool take_back(const std::string& identity);
  // Takes the listed members' keys as remembered (the user accepted them).
  // This device's own identity and members without a text identity stay
  // untrusted.
  void accept(const std::vector<SeenMember>& members);
  // Takes a held new device (or one its owner removed) on because another
  // device of the same user, itself trusted, named exactly its key; remembers the name given. False
  // (and nothing changed) when any of that does not hold.
  bool vouch(const SeenMember& voucher, const SeenMember& device, const std::string& name);
  // The group's members as last seen, or null before any look.
  const std::set<std::string>* roster(const Bytes& group_id) const;
  // Remembers the identities of the group's members; true when they changed.
  bool note_roster(const Bytes& group_id, const std::vector<mls::Member>& members);

 private:
  KnownDevices& known_;
  std::string own_identity_;
  Bytes own_key_;
};

}  // namespace kor::trust
