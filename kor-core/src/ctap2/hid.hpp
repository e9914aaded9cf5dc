// CTAPHID: CTAP2 messages over 64-byte HID reports.
#pragma once

#include <cstdint>
#include <memory>

#include "ctap2/transport.hpp"

namespace kor::ctap2 {

inline constexpr std::size_t kReportSize = 64;
inline constexpr std::size_t kInitPayload = 57;
inline constexpr std::size_t kContPayload = 59;
inline constexpr std::size_t kMaxPayload = kInitPayload + 128 * kContPayload;  // 7609
inline constexpr std::uint32_t kBroadcastCid = 0xFFFFFFFF;
inline constexpr std::uint8_t kCmdInit = 0x86;
inline constexpr std::uint8_t kCmdCbor = 0x90;
inline constexpr std::uint8_t kCmdCancel = 0x91;
inline constexpr std::uint8_t kCmdKeepalive = 0xBB;
inline constexpr std::uint8_t kCmdError = 0xBF;
inline constexpr std::uint8_t kKeepaliveUpNeeded = 2;
inline constexpr std::uint16_t kFidoUsagePage = 0xF1D0;
inline constexpr std::uint16_t kFidoUsage = 1;
inline constexpr int kMaxReadMs = 250;
inline constexpr int kInitTimeoutMs = 3000;

// The HID transport: the first FIDO interface of the backend's listing.
class HidTransport : public KeyTransport {
 public:
  HidTransport() : backend_(&hidapi_backend()) {}
  explicit HidTransport(HidBackend& backend) : backend_(&backend) {}
  std::unique_ptr<HidLink> open() override;
  std::unique_ptr<CtapChannel> open_channel() override;
  void finish() override {}

 private:
  HidBackend* backend_;
};

class CtapHidChannel : public CtapChannel {
 public:
  CtapHidChannel(std::unique_ptr<HidLink> link, std::uint32_t cid) : link_(std::move(link)), cid_(cid) {}
  Bytes transact(const Bytes& message, Deadline deadline, KeepaliveSink* sink) override;
  std::uint32_t cid() const { return cid_; }

 private:
  std::unique_ptr<HidLink> link_;
  std::uint32_t cid_;
};

namespace hid {

struct Message {
  std::uint8_t command = 0;
  Bytes payload;
};

// Writes one message as an initialization packet and continuation packets.
// Failure before anything is written when the payload is above 7609 bytes.
void send(HidLink& link, std::uint32_t cid, std::uint8_t command, const Bytes& payload);
// One report, reading at most 250 ms at a time; key_timeout at the deadline.
Packet read_until(HidLink& link, Deadline deadline);
// One whole message of channel cid (keepalives go to the sink).
Message receive(HidLink& link, std::uint32_t cid, Deadline deadline, KeepaliveSink* sink);

}  // namespace hid
}  // namespace kor::ctap2
