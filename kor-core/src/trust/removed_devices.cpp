/*
 * Turns the two maps of removed devices into bytes for storage and back. Both maps share one
 * encoder and one decoder, so the public functions only choose which map of KnownDevices is used,
 * and two distinct storage keys keep the entries apart. Decoding checks each item as it is read.
 */
#include "trust/removed_devices.hpp"

#include <limits>
#include <string>

#include "mls/codec.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::trust {

using mls::Reader;
using mls::Writer;

namespace {
constexpr size_t kSignatureKeySize = 32;

Bytes encode_list(const std::map<std::string, HeldDevice>& devices) {
  Writer w;
  // The copy keeps the map's key order, so equal maps give equal bytes.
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
    if (!utf8::valid(identity) || !split_identity(identity)) throw Error("a removed device without a device identity");
    if (key.size() != kSignatureKeySize) throw Error("a removed device key of the wrong size");
    // The encoder casts a signed time, so -1 would be stored as 2^64 - 1; anything above the int64
    // maximum is therefore a negative time and is refused before the cast back.
    if (since > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw Error("a device removed before 1970");
    if (!read.emplace(std::move(identity), HeldDevice{std::move(key), static_cast<std::int64_t>(since)}).second)
      throw Error("a removed device listed twice");
  });
  r.finish();
  // Reached only after every check and finish() have passed; a throw before this leaves the
  // caller's map untouched.
  devices = std::move(read);
}
}  // namespace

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

}  // namespace kor::trust
