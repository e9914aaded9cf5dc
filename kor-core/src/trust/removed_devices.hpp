// The stored form of the devices the user removed (KnownDevices::removed),
// an entry of its own in "mls.secret" written only while there are any, so
// that a state without removals stays the one earlier versions wrote; and,
// in the same form under another entry, the devices their owner's other
// device removed (KnownDevices::owner_removed).
#pragma once

#include <cstdint>

#include "trust/known_devices.hpp"

namespace kor::trust {

// The storage keys of the removed devices and of those their owner removed.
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

}  // namespace kor::trust
