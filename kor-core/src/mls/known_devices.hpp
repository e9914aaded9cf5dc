// The signature keys of the member devices this device has seen, remembered
// the first time each one shows up in a group (trust on first use), and the
// checks made with them: whether a member is the device it claims to be,
// which members of a group changed their key, and taking a change on.
//
// A device is named by its credential identity, "<user id>:<device id>".
// This device's own identity is trusted under its own signer only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mls/group.hpp"

namespace kor::mls {

struct KnownDevices {
  std::map<std::string, Bytes> keys;  // identity -> Ed25519 signature key

  // The stored form: a list of (identity, key) pairs. decode refuses
  // anything else with a kor::Error (a key that is not 32 bytes, an
  // identity that is not UTF-8 text, a repeated identity, trailing bytes).
  Bytes encode() const;
  static KnownDevices decode(const std::uint8_t* data, size_t size);
};

// Who a member is and under which key, as the checks see it.
struct SeenMember {
  std::string identity;  // empty when the credential holds no text identity
  Bytes key;
};
SeenMember seen_member(const Member& member);

// The user part of an identity (before its last ':'); the whole text when
// it has none.
std::string user_of_identity(const std::string& identity);

// What one look at a group's members found.
struct DeviceNews {
  enum class Kind { new_device, key_changed };
  Kind kind = Kind::new_device;
  std::string identity;
};

class DeviceTrust {
 public:
  DeviceTrust(KnownDevices& known, std::string own_identity, Bytes own_key)
      : known_(known), own_identity_(std::move(own_identity)), own_key_(std::move(own_key)) {}

  // True when the member is the remembered key of its identity.
  bool trusted(const SeenMember& m) const;
  // Remembers every member not seen before; reports each device of an
  // already known user seen for the first time (new_device; nothing on the
  // first look, while nothing is remembered yet) and each
  // member whose key is not the remembered one (key_changed, left
  // untrusted). Every device is reported once per call.
  std::vector<DeviceNews> observe(const std::vector<Member>& members);
  // The members that are not trusted.
  std::vector<SeenMember> untrusted(const std::vector<Member>& members) const;
  // Takes the listed members' keys as remembered (the user accepted them).
  // This device's own identity and members without a text identity stay
  // untrusted.
  void accept(const std::vector<SeenMember>& members);

 private:
  KnownDevices& known_;
  std::string own_identity_;
  Bytes own_key_;
};

}  // namespace kor::mls
