// The devices this device has seen, as kept in "mls.secret" beside the
// groups so that a group and the keys seen in it are written together: the
// record (KnownDevices), its stored forms, and the identity text a device is
// named by. What the record means, and the checks made with it, are
// trust/'s (trust/known_devices.hpp).
//
// A device is named by its credential identity, "<user id>:<device id>",
// with exactly one ':': neither part may hold the separator, so the text
// splits one way only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace kor::mls {

// The longest name a device's owner may give it, in bytes.
inline constexpr size_t kMaxDeviceNameBytes = 128;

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
  // is put out of every group again without asking.
  std::map<std::string, HeldDevice> removed;
  // Identity -> the key under which another device of the same user, itself
  // accepted here, removed it from a group, and when: nobody's to accept
  // any more, it is put out again like a removed device until an accepted
  // device of its user vouches for it.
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

// The stored form of the devices the user removed (KnownDevices::removed),
// an entry of its own in "mls.secret" written only while there are any, so
// that a state without removals stays the one earlier versions wrote; and,
// in the same form under another entry, the devices their owner's other
// device removed (KnownDevices::owner_removed).
Bytes removed_devices_key();
Bytes owner_removed_devices_key();
// A list of (identity, key, when removed). decode_removed fills `removed`
// (decode_owner_removed `owner_removed`) or refuses the whole with a
// kor::Error (an identity that is not UTF-8 text or does not split into a
// user and a device, a key that is not 32 bytes, a time below zero, an
// identity twice, trailing bytes) and leaves the list as it was.
Bytes encode_removed(const KnownDevices& known);
void decode_removed(KnownDevices& known, const std::uint8_t* data, size_t size);
Bytes encode_owner_removed(const KnownDevices& known);
void decode_owner_removed(KnownDevices& known, const std::uint8_t* data, size_t size);

// A device id as it may appear in an identity, an envelope or a server's
// list: not empty, UTF-8, and without the identity's separator ':'.
bool valid_device_id(std::string_view device);

// The two parts of an identity, or nothing when it does not split one way.
struct DeviceName {
  std::string user;
  std::string device;
};
std::optional<DeviceName> split_identity(const std::string& identity);

}  // namespace kor::mls
