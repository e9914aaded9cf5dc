// The stored form of the devices the user removed (KnownDevices::removed),
// an entry of its own in "mls.secret" written only while there are any, so
// that a state without removals stays the one earlier versions wrote.
#pragma once

#include <cstdint>

#include "trust/known_devices.hpp"

namespace kor::trust {

// The storage key of the removed devices.
Bytes removed_devices_key();

// A list of (identity, key, when removed). decode_removed fills `removed`
// or refuses the whole with a kor::Error (an identity that is not UTF-8
// text or does not split into a user and a device, a key that is not 32
// bytes, a time below zero, an identity twice, trailing bytes) and leaves
// `removed` as it was.
Bytes encode_removed(const KnownDevices& known);
void decode_removed(KnownDevices& known, const std::uint8_t* data, size_t size);

}  // namespace kor::trust
