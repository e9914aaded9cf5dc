// The remembered member keys (inside "mls.secret") as a damaged disk may
// hold them: the accepted keys, the held devices with the group rosters,
// the devices' origins and the devices the user removed, each read from the
// same bytes. Reading refuses with a kor::Error or gives
// a record that answers the trust checks and stores the same bytes again.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "trust/known_devices.hpp"
#include "mls/records/device_record.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;
using namespace kor::trust;

namespace {

void accepted_keys(const std::uint8_t* data, std::size_t size) {
  KnownDevices known;
  try {
    known = KnownDevices::decode(data, size);
  } catch (const Error&) {
    return;
  }
  Bytes stored = known.encode();
  fuzz::require(KnownDevices::decode(stored.data(), stored.size()).keys == known.keys,
                "stored known devices do not read back the same");
  // Every remembered pair is trusted, and a member under another key is not.
  DeviceTrust trust(known, "own:device", Bytes(32, 7));
  for (const auto& [identity, key] : known.keys) {
    Bytes other = key;
    other[0] ^= 1;
    // (An identity that does not split one way never is.)
    fuzz::require(trust.trusted({identity, key}) == (identity != "own:device" && split_identity(identity).has_value()),
                  "a remembered key is trusted or not against its identity");
    fuzz::require(!trust.trusted({identity, other}), "another key is trusted");
  }
}

void held_devices(const std::uint8_t* data, std::size_t size) {
  KnownDevices known;
  try {
    known.decode_held(data, size);
  } catch (const Error&) {
    fuzz::require(known.held.empty() && known.rosters.empty(), "a refused record left part of itself behind");
    return;
  }
  Bytes stored = known.encode_held();
  KnownDevices back;
  back.decode_held(stored.data(), stored.size());
  fuzz::require(back.held == known.held && back.rosters == known.rosters, "stored held devices do not read back the same");
  // A held device is never trusted, under its held key or any other, and
  // accepting it takes exactly that key on.
  DeviceTrust trust(known, "own:device", Bytes(32, 7));
  for (const auto& [identity, device] : back.held) {
    if (identity == "own:device") continue;
    fuzz::require(!trust.trusted({identity, device.key}), "a held device is trusted");
    fuzz::require(fingerprint(identity, device.key).size() == 35, "a fingerprint of another length");
    if (!split_identity(identity)) continue;
    trust.accept({{identity, device.key}});
    fuzz::require(trust.trusted({identity, device.key}) && !known.held.count(identity), "accepting did not take it on");
  }
}

// As the state's opening reads them: an item refused is left out, and what
// is kept is written in a form the strict readers of earlier versions take.
void item_by_item(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> skipped;
  try {
    KnownDevices known = KnownDevices::decode(data, size, &skipped);
    Bytes stored = known.encode();
    fuzz::require(KnownDevices::decode(stored.data(), stored.size()).keys == known.keys,
                  "known devices kept item by item do not read back strictly");
  } catch (const Error&) {
  }
  try {
    KnownDevices known;
    known.decode_held(data, size, &skipped);
    Bytes stored = known.encode_held();
    KnownDevices back;
    back.decode_held(stored.data(), stored.size());
    fuzz::require(back.held == known.held && back.rosters == known.rosters,
                  "held devices kept item by item do not read back strictly");
  } catch (const Error&) {
  }
}

void device_origins(const std::uint8_t* data, std::size_t size) {
  KnownDevices known;
  try {
    known.decode_origins(data, size);
  } catch (const Error&) {
    fuzz::require(known.first_sight.empty() && known.held_unlisted.empty() && known.names.empty(),
                  "a refused record left part of itself behind");
    return;
  }
  Bytes stored = known.encode_origins();
  KnownDevices back;
  back.decode_origins(stored.data(), stored.size());
  fuzz::require(back.first_sight == known.first_sight && back.held_unlisted == known.held_unlisted &&
                    back.names == known.names,
                "stored device origins do not read back the same");
  // What an origin says never makes a device trusted.
  DeviceTrust trust(known, "own:device", Bytes(32, 7));
  for (const auto& [identity, name] : known.names)
    fuzz::require(!trust.trusted({identity, Bytes(32, 1)}), "a named device is trusted");
}

void removed_devices(const std::uint8_t* data, std::size_t size) {
  KnownDevices known;
  try {
    decode_removed(known, data, size);
  } catch (const Error&) {
    fuzz::require(known.removed.empty(), "a refused record left part of itself behind");
    return;
  }
  Bytes stored = encode_removed(known);
  KnownDevices back;
  decode_removed(back, stored.data(), stored.size());
  fuzz::require(back.removed == known.removed, "stored removed devices do not read back the same");
  // A removed device is never trusted nor waits for the user under its key;
  // taken back, it is no longer removed.
  DeviceTrust trust(back, "own:device", Bytes(32, 7));
  for (const auto& [identity, device] : known.removed) {
    const SeenMember m{identity, device.key};
    fuzz::require(!trust.trusted(m), "a removed device is trusted");
    fuzz::require(trust.removed(m) == (identity != "own:device"), "a removed device is not removed");
    fuzz::require(trust.take_back(identity) && !trust.removed(m), "a device taken back stays removed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  accepted_keys(data, size);
  held_devices(data, size);
  item_by_item(data, size);
  device_origins(data, size);
  removed_devices(data, size);
  return 0;
}
