// The checks of a group's members against the devices this device has
// seen: the signature keys remembered the first time a device of a user
// never seen before shows up in a group (trust on first use), the devices
// held until the user accepts them (a new device of a known user, a changed
// key), the devices last seen in each group; whether a member is the device
// it claims to be, which members of a group are new or changed their key,
// and taking a device on. The record itself and its stored forms are kept
// with the MLS state (mls/records/device_record.hpp).
//
// An identity that does not split into a user and a device is never
// trusted. This device's own identity is trusted under its own signer only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mls/records/device_record.hpp"
#include "mls/group.hpp"

namespace kor::mls {
struct MlsState;
}

namespace kor::trust {

using mls::DeviceName;
using mls::HeldDevice;
using mls::KnownDevices;
using mls::split_identity;
using mls::valid_device_id;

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

// The checks over the devices `state` keeps, as this device (its identity
// and signer) makes them.
DeviceTrust device_trust(mls::MlsState& state);

}  // namespace kor::trust
