/*
 * Carries CTAP2 messages to a USB security key over hidapi by cutting them into CTAPHID packets
 * and joining the answers again. A transport picks a device from the backend's list, opens a link
 * to it and runs the INIT exchange on the broadcast channel, which yields the channel id used by
 * every later transaction. Sending and receiving work on any HidLink, so only the link and backend
 * classes here touch hidapi. Reads are bounded by one deadline per exchange, and failures surface
 * as exceptions, while a missing key is a null pointer.
 */
#include "ctap2/hid.hpp"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "authenticator/keyprompt.hpp"
#include "tpm/devicekey.hpp"
#include "util/utf8.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::ctap2 {

namespace {

std::mutex& hid_lock() {
  static std::mutex m;
  return m;
}

std::string hidapi_text(hid_device* dev) {
  const wchar_t* w = hid_error(dev);
  if (!w) return "hidapi error: (could not get error message)";
  std::string out;
  std::mbstate_t st{};
  char buf[MB_LEN_MAX];
  for (; *w; ++w) {
    // Plain ASCII is copied; anything else goes through the C library.
    if (*w < 0x80) {
      out.push_back(static_cast<char>(*w));
      continue;
    }
    // wcrtomb encodes by the current C locale, so a character that locale cannot express becomes
    // "?" instead of losing the whole message. The shift state is unspecified after a failure,
    // hence the reset.
    std::size_t n = std::wcrtomb(buf, *w, &st);
    if (n == static_cast<std::size_t>(-1)) {
      out += "?";
      st = {};
    } else {
      out.append(buf, n);
    }
  }
  return "hidapi error: " + out;
}

// Wide text from hidapi as UTF-8 (code points taken as they are).
std::optional<std::string> utf8_of(const wchar_t* w) {
  if (!w) return std::nullopt;
  std::string out;
  for (; *w; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    // A surrogate or a value past U+10FFFF has no UTF-8 form, so the whole text is given up rather
    // than returned in part.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    utf8::append(out, static_cast<char32_t>(c));
  }
  return out;
}

// Under the lock: hidapi is initialised once per process.
void ensure_init() {
  static bool done = false;
  if (done) return;
  // Throwing here leaves the flag false, so the next enumeration tries the initialisation again.
  if (hid_init() != 0) throw Error("USB HID: Failed to initialize hidapi");
  // Devices are opened shared, never exclusively (only meaningful on macOS;
  // the hidraw backend has no such setting).
  done = true;
}

// Owns the hidapi handle: it is closed exactly when the link is destroyed, so nothing else may
// close it.
class HidapiLink : public HidLink {
 public:
  explicit HidapiLink(hid_device* dev) : dev_(dev) {}
  ~HidapiLink() override { hid_close(dev_); }

  void write(const Packet& packet) override {
    unsigned char buf[65];
    // hidapi expects the report number in the first byte, 0 for devices without numbered reports;
    // the packet itself follows from byte 1.
    buf[0] = 0;
    std::memcpy(buf + 1, packet.data(), packet.size());
    int n = hid_write(dev_, buf, sizeof buf);
    if (n < 0) throw Error("writing to the security key: " + hidapi_text(dev_));
    if (n < 64) throw Error("short write to the security key (" + std::to_string(n) + " bytes)");
  }

  std::optional<Packet> read(int timeout_ms) override {
    Packet p{};
    int n = hid_read_timeout(dev_, p.data(), p.size(), timeout_ms);
    if (n < 0) throw Error("reading from the security key: " + hidapi_text(dev_));
    // Zero bytes means the timeout ran out, which is no error; the caller decides whether to wait
    // again.
    if (n == 0) return std::nullopt;
    return p;
  }

 private:
  hid_device* dev_;
};

class HidapiBackend : public HidBackend {
 public:
  std::vector<HidDeviceInfo> enumerate() override {
    std::lock_guard<std::mutex> lk(hid_lock());
    ensure_init();
    hid_device_info* list = hid_enumerate(0, 0);
    if (!list) {
      // hidapi also answers an empty list with nothing; only a recorded
      // error counts as a failure.
      const wchar_t* w = hid_error(nullptr);
      if (w && std::wcscmp(w, L"Success") != 0 && std::wcscmp(w, L"No HID devices found in the system.") != 0 &&
          std::wcscmp(w, L"No HID devices with requested VID/PID found in the system.") != 0)
        throw Error("USB HID: " + hidapi_text(nullptr));
      return {};
    }
    std::vector<HidDeviceInfo> out;
    for (hid_device_info* d = list; d; d = d->next) {
      HidDeviceInfo i;
      if (d->path) i.path = d->path;
      i.vendor_id = d->vendor_id;
      i.product_id = d->product_id;
      // An empty serial is stored as absent, so that open() does not take it for something to
      // search by.
      if (d->serial_number && *d->serial_number) i.serial = std::wstring(d->serial_number);
      i.manufacturer = utf8_of(d->manufacturer_string);
      i.product = utf8_of(d->product_string);
      i.usage_page = d->usage_page;
      i.usage = d->usage;
      i.interface_number = d->interface_number;
      out.push_back(std::move(i));
    }
    // The list and its strings belong to hidapi; everything kept was copied into the result above.
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidLink> open(const HidDeviceInfo& info) override {
    hid_device* dev = nullptr;
    // The path names one exact device, so it wins; vendor, product and serial are the fallback,
    // and without a serial the choice would be ambiguous.
    if (!info.path.empty()) {
      dev = hid_open_path(info.path.c_str());
    } else if (info.serial) {
      dev = hid_open(info.vendor_id, info.product_id, info.serial->c_str());
    } else {
      char desc[64];
      std::snprintf(desc, sizeof desc, "VID %04x PID %04x", info.vendor_id, info.product_id);
      throw Error(std::string("opening the security key: Can not open hid device with: ") + desc);
    }
    if (!dev) throw Error("opening the security key: " + hidapi_text(nullptr));
    return std::make_unique<HidapiLink>(dev);
  }
};

// Channel ids travel big-endian: 0x01020304 is written as 01 02 03 04, and get_cid reverses this.
void put_cid(std::uint8_t* p, std::uint32_t cid) {
  p[0] = static_cast<std::uint8_t>(cid >> 24);
  p[1] = static_cast<std::uint8_t>(cid >> 16);
  p[2] = static_cast<std::uint8_t>(cid >> 8);
  p[3] = static_cast<std::uint8_t>(cid);
}

std::uint32_t get_cid(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

HidBackend& hidapi_backend() {
  static HidapiBackend backend;
  return backend;
}

namespace hid {

// The first packet holds channel, command, a two-byte big-endian length and the first data; the
// rest follows in packets numbered from 0. With CTAPHID's 57 and 59 data bytes, a 100-byte payload
// goes out as 57 plus 43. An empty payload still sends the first packet.
void send(HidLink& link, std::uint32_t cid, std::uint8_t command, const Bytes& payload) {
  if (payload.size() > kMaxPayload) throw Error("message too long for CTAPHID");
  Packet p{};
  put_cid(p.data(), cid);
  p[4] = command;
  p[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t first = std::min(payload.size(), kInitPayload);
  std::copy_n(payload.begin(), first, p.begin() + 7);
  link.write(p);
  std::size_t off = first;
  std::uint8_t seq = 0;
  while (off < payload.size()) {
    // Clears the previous data so that a short last packet is padded with zeros.
    p.fill(0);
    put_cid(p.data(), cid);
    p[4] = seq++;
    std::size_t n = std::min(payload.size() - off, kContPayload);
    std::copy_n(payload.begin() + off, n, p.begin() + 5);
    link.write(p);
    off += n;
  }
}

Packet read_until(HidLink& link, Deadline deadline) {
  for (;;) {
    auto now = Clock::now();
    auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                               : std::chrono::milliseconds(0);
    if (deadline <= now) throw key_error("key_timeout", "the security key did not answer in time");
    // Waiting in slices of at most kMaxReadMs keeps the value within int and has the deadline
    // checked again after each empty read.
    int ms = static_cast<int>(std::min<std::int64_t>(left.count(), kMaxReadMs));
    if (auto p = link.read(ms)) return *p;
  }
}

// Returns the next complete message on the channel. Keepalives are handed to the sink and never
// returned, and they do not extend the deadline.
Message receive(HidLink& link, std::uint32_t cid, Deadline deadline, KeepaliveSink* sink) {
  bool cancel_sent = false;
  for (;;) {
    Packet p = read_until(link, deadline);
    // Skips other channels' traffic and stray continuation packets, which lack the high bit that
    // marks the start of a message.
    if (get_cid(p.data()) != cid || !(p[4] & 0x80)) continue;
    std::uint8_t cmd = p[4];
    if (cmd == kCmdKeepalive) {
      if (!sink) continue;
      sink->keepalive(p[7]);
      // Cancellation is looked at only when a keepalive arrives, and is sent once. The loop then
      // goes on reading, because the key still answers the pending command.
      if (!cancel_sent && sink->is_cancelled()) {
        Packet c{};
        put_cid(c.data(), cid);
        c[4] = kCmdCancel;
        link.write(c);
        cancel_sent = true;
      }
      continue;
    }
    std::size_t len = (std::size_t(p[5]) << 8) | p[6];
    if (len > kMaxPayload) throw Error("CTAPHID message too long");
    Message m;
    m.command = cmd;
    std::size_t first = std::min(len, kInitPayload);
    m.payload.assign(p.begin() + 7, p.begin() + 7 + first);
    std::uint8_t seq = 0;
    while (m.payload.size() < len) {
      Packet c = read_until(link, deadline);
      if (get_cid(c.data()) != cid) continue;
      // A new message starting on this channel also fails here, since its command byte has the
      // high bit set.
      if (c[4] != seq) throw Error("CTAPHID: continuation packet out of sequence");
      ++seq;
      std::size_t n = std::min(len - m.payload.size(), kContPayload);
      m.payload.insert(m.payload.end(), c.begin() + 5, c.begin() + 5 + n);
    }
    return m;
  }
}

}  // namespace hid

// Takes the first device whose usage page and usage both mark it as a FIDO key; null when there is
// none.
std::unique_ptr<HidLink> HidTransport::open() {
  auto devices = backend_->enumerate();
  for (const auto& d : devices) {
    if (d.usage_page == kFidoUsagePage && d.usage == kFidoUsage) return backend_->open(d);
  }
  return nullptr;
}

std::unique_ptr<CtapChannel> HidTransport::open_channel() {
  auto link = open();
  if (!link) return nullptr;
  Bytes nonce(8);
  tpm::random_bytes(nonce.data(), nonce.size());
  hid::send(*link, kBroadcastCid, kCmdInit, nonce);
  Deadline deadline = Clock::now() + std::chrono::milliseconds(kInitTimeoutMs);
  for (;;) {
    hid::Message m = hid::receive(*link, kBroadcastCid, deadline, nullptr);
    if (m.command != kCmdInit || m.payload.size() < 17) continue;
    // Every client shares the broadcast channel, so the echoed nonce is what ties a reply to this
    // request. The new channel id follows it at offset 8.
    if (!std::equal(nonce.begin(), nonce.end(), m.payload.begin())) continue;
    return std::make_unique<CtapHidChannel>(std::move(link), get_cid(m.payload.data() + 8));
  }
}

Bytes CtapHidChannel::transact(const Bytes& message, Deadline deadline, KeepaliveSink* sink) {
  if (message.size() > kMaxPayload) throw Error("message too long for CTAPHID");
  hid::send(*link_, cid_, kCmdCbor, message);
  for (;;) {
    hid::Message m = hid::receive(*link_, cid_, deadline, sink);
    // Any other command except an error is skipped and the wait continues under the same deadline.
    if (m.command == kCmdCbor) return std::move(m.payload);
    if (m.command == kCmdError) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "security key error 0x%02x", m.payload.empty() ? 0 : m.payload[0]);
      throw Error(buf);
    }
  }
}

}  // namespace kor::ctap2
