// How a ceremony reaches a security key: HID devices, CTAPHID channels and
// the transport that opens them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace kor::ctap2 {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Packet = std::array<std::uint8_t, 64>;

// One HID interface as the system lists it.
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::wstring> serial;         // for opening by ids when there is no path
  std::optional<std::string> manufacturer;    // UTF-8; absent when missing or not convertible
  std::optional<std::string> product;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
};

// An opened HID device.
class HidLink {
 public:
  virtual ~HidLink() = default;
  // Writes one 64-byte packet (as a report with id 0).
  virtual void write(const Packet& packet) = 0;
  // One report within timeout_ms milliseconds, or nothing.
  virtual std::optional<Packet> read(int timeout_ms) = 0;
};

// The HID devices of the machine: listing and opening.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Failure: kor::Error "USB HID: ..." .
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  // Failure: kor::Error "opening the security key: ...".
  virtual std::unique_ptr<HidLink> open(const HidDeviceInfo& info) = 0;
};

// The USB HID devices through hidapi (hidraw).
HidBackend& hidapi_backend();

// Receives the key's keepalives while a command runs.
class KeepaliveSink {
 public:
  virtual ~KeepaliveSink() = default;
  virtual void keepalive(std::uint8_t status) = 0;
  virtual bool is_cancelled() = 0;
};

// A channel to one key: whole CTAP2 messages in and out.
class CtapChannel {
 public:
  virtual ~CtapChannel() = default;
  // message = CTAP2 command byte + CBOR; answer = status byte + CBOR.
  virtual Bytes transact(const Bytes& message, Deadline deadline, KeepaliveSink* sink) = 0;
};

class KeyTransport {
 public:
  virtual ~KeyTransport() = default;
  // The first FIDO interface, opened; nothing when no key is plugged in.
  virtual std::unique_ptr<HidLink> open() = 0;
  // A CTAPHID channel on it; nothing when no key is plugged in.
  virtual std::unique_ptr<CtapChannel> open_channel() = 0;
  // Called once at the end of every ceremony.
  virtual void finish() = 0;
};

}  // namespace kor::ctap2
