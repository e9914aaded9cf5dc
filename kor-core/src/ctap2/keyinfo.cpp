/*
 * Lists the USB security keys, reads one key's information, and runs a registration followed by a
 * sign-in, with the results printed on standard output. Both commands call list_devices first and
 * stop with 1 if the HID listing itself fails. With no key found, key_info ends with 0 while
 * key_test goes on and waits. Failures after the listing travel as exceptions to one handler in
 * each command, which prints the text and returns 1. TerminalPrompt carries status lines and PIN
 * entry between the key's protocol code and the terminal.
 */
#include "ctap2/keyinfo.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace kor::ctap2 {

namespace {

// Pads to four digits, so 0x96e prints as "096e"; larger values are not cut.
std::string hex4(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// The flush makes a prompt visible before the program blocks on the key, even when standard output
// is a pipe.
void out_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Needs the exception by reference: a copy to std::exception would lose the Error type that the
// cast looks for.
std::string full(const std::exception& e) {
  if (const auto* k = dynamic_cast<const Error*>(&e)) return k->full();
  return e.what();
}

}  // namespace

// Statuses without a text of their own leave text null and print nothing.
void TerminalPrompt::status(KeyStatus s) {
  const char* text = nullptr;
  switch (s) {
    case KeyStatus::insert: text = "Plug in your security key…"; break;
    case KeyStatus::touch: text = "Touch your security key…"; break;
    case KeyStatus::fingerprint: text = "Put your finger on the security key…"; break;
    case KeyStatus::fingerprint_retry: text = "Fingerprint not recognised: again…"; break;
    default: break;
  }
  if (text) out_line(std::string("   ") + text);
}

void TerminalPrompt::log(const std::string& line) { out_line("   " + line); }

// Returns no PIN when the key has none set, there is no terminal, reading fails, the input is not
// valid UTF-8, or the line is empty.
std::optional<SecretString> TerminalPrompt::pin(const PinRequest& req) {
  if (req.new_pin) {
    out_line("   This key has no PIN yet: choose one in Korvale (first sign-in) rather than here.");
    return std::nullopt;
  }
  std::string suffix = req.retries ? " (" + std::to_string(*req.retries) + " attempts left)" : "";
  if (req.wrong) out_line("   Wrong PIN.");
  std::string ask = "   PIN of the security key" + suffix + ": ";
  std::fwrite(ask.data(), 1, ask.size(), stdout);
  std::fflush(stdout);

  // The PIN comes from the controlling terminal and not from standard input, so redirected input
  // is never taken for a PIN.
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;

  // Echo off while the PIN is typed, restored afterwards.
  termios saved{};
  bool have_saved = tcgetattr(fd, &saved) == 0;
  if (have_saved) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops keys typed before the prompt, which would otherwise become the start of
    // the PIN.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }

  SecretString line;
  bool failed = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal during the read is not a failure; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Leaves the loop and not the function, so that the buffer is wiped and the echo restored
      // before the failure is reported.
      failed = true;
      break;
    }
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    // Copies up to and including the line feed: "1234" and Enter give n = 5 and nl - buf = 4, so 5
    // bytes. The line ending is stripped further down.
    line.append(buf, nl ? static_cast<std::size_t>(nl - buf + 1) : static_cast<std::size_t>(n));
    if (nl) break;
  }
  // The plain buffer held the PIN, so it is cleared before any return below.
  wipe(buf, sizeof buf);

  if (have_saved) tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // With echo off, Enter does not move the cursor, so this ends the prompt line.
  out_line("");

  if (failed || !utf8::valid(std::string_view(line.data(), line.size()))) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

int key_info() { return key_info(hidapi_backend()); }

// Finding no key counts as success (0); only a failed listing or a failed exchange gives 1.
int key_info(HidBackend& backend) {
  cli::DeviceListing listing = cli::list_devices(backend);
  if (listing.hid_error) return 1;
  if (!listing.found) return 0;
  try {
    HidTransport transport(backend);
    TerminalPrompt prompt;
    // The ten seconds start before the channel is opened, so time spent opening it shortens what
    // is left for the command.
    Deadline dl = Clock::now() + std::chrono::seconds(10);
    std::unique_ptr<CtapChannel> ch = transport.open_channel();
    // The key can be unplugged between the listing and this second look at the bus.
    if (!ch) throw key_error("key_not_found", "no security key is plugged in");
    Answer a = command(*ch, kGetInfo, std::nullopt, dl, prompt, KeyStatus::touch);
    // The answer is already held in a, so the channel can be given up before parsing.
    ch.reset();
    // An answer is either a status byte (refusal) or a CBOR value. Throwing on the first makes the
    // std::get below valid.
    if (const auto* st = std::get_if<std::uint8_t>(&a)) {
      char b[40];
      std::snprintf(b, sizeof b, "getInfo refused (0x%02x)", *st);
      throw Error(b);
    }
    AuthenticatorInfo info = AuthenticatorInfo::parse(std::get<cbor::Value>(a));
    out_line("SECURITY KEY: " + info.describe());
    return 0;
  } catch (const std::exception& e) {
    out_line("SECURITY KEY: getInfo failed: " + full(e));
    return 1;
  }
}

}  // namespace kor::ctap2

namespace kor::cli {

namespace {

// Used only to explain why no FIDO interface was found; a key from another vendor is still
// accepted.
constexpr std::uint16_t kKnownVendors[] = {0x1050, 0x096e, 0x18d1, 0x0483, 0x20a0, 0x349e};

// Missing names and invalid UTF-8 both become "?", so device strings cannot spoil the output.
std::string name_of(const std::optional<std::string>& s) {
  return s && utf8::valid(*s) ? *s : std::string("?");
}

// A fixed text gives the same challenge on every run.
std::string b64_sha256(const char* text) {
  Bytes d(32);
  SHA256(reinterpret_cast<const unsigned char*>(text), std::strlen(text), d.data());
  return base64::encode_url(d);
}

cbor::Value decode_cbor(const Bytes& b, std::size_t offset = 0) {
  // Without this check the subtraction below would wrap around to a huge length.
  if (offset > b.size()) throw Error("CBOR: no data");
  try {
    return cbor::decode(b.data() + offset, b.size() - offset);
  } catch (const Error& e) {
    throw Error("CBOR", e);
  }
}

Bytes decode_member(const nlohmann::json& response, const char* key) {
  // A missing or non-string member gives empty bytes, leaving the caller's later checks to fail.
  // The contains test must come first, because operator[] on a const object requires the key to
  // exist.
  if (!response.is_object() || !response.contains(key) || !response[key].is_string()) return {};
  return util::base64url_decode(response[key].get<std::string>());
}

}  // namespace

// Looks for FIDO interfaces first, and only when there are none lists again to explain why. The
// explanation never changes the result.
DeviceListing list_devices(ctap2::HidBackend& backend) {
  using ctap2::out_line;
  DeviceListing r;
  std::vector<ctap2::HidDeviceInfo> all;
  try {
    all = backend.enumerate();
  } catch (const std::exception& e) {
    out_line("SECURITY KEY: USB HID error: " + ctap2::full(e));
    r.hid_error = true;
    return r;
  }
  for (const auto& d : all) {
    // Selection goes by usage page and usage, so the other interfaces of the same key, such as a
    // keyboard, are skipped.
    if (d.usage_page != ctap2::kFidoUsagePage || d.usage != ctap2::kFidoUsage) continue;
    out_line("   found: " + name_of(d.manufacturer) + " " + name_of(d.product) + " (USB " + ctap2::hex4(d.vendor_id) +
             ":" + ctap2::hex4(d.product_id) + ")");
    r.found = true;
  }
  if (r.found) return r;
  try {
    all = backend.enumerate();
  } catch (const std::exception& e) {
    out_line("SECURITY KEY: none plugged in (USB, FIDO interface; listing: " + ctap2::full(e) + ")");
    // hid_error stays false here, since the first listing worked: key_info then returns 0 and
    // key_test still waits.
    return r;
  }
  // Holds pointers into all, which must not be changed while they are in use. A key with several
  // interfaces appears once for each.
  std::vector<const ctap2::HidDeviceInfo*> known;
  for (const auto& d : all)
    for (auto v : kKnownVendors)
      if (d.vendor_id == v) known.push_back(&d);
  if (!known.empty()) {
    out_line("SECURITY KEY: a key is plugged in but no FIDO interface is seen (" + std::to_string(all.size()) +
             " HID interfaces in all):");
    for (const auto* d : known) {
      char usage[16];
      std::snprintf(usage, sizeof usage, "%02x", d->usage);
      out_line("   seen: " + name_of(d->manufacturer) + " " + name_of(d->product) + " (USB " + ctap2::hex4(d->vendor_id) +
               ":" + ctap2::hex4(d->product_id) + ", usage page " + ctap2::hex4(d->usage_page) + ", usage " + usage +
               ", interface " + std::to_string(d->interface_number) + ")");
    }
    out_line("   (FIDO may be disabled on the key: Yubico Authenticator → Interfaces → USB → FIDO2)");
  } else {
    out_line("SECURITY KEY: none plugged in (USB, FIDO interface; " + std::to_string(all.size()) +
             " HID interfaces seen)");
  }
  return r;
}

int key_test() { return key_test(ctap2::hidapi_backend()); }

// Registers a credential, signs in with it, then checks the sign-in signature against the public
// key from the registration. It returns 0 only when the signature and the user flags both pass.
int key_test(ctap2::HidBackend& backend) {
  using ctap2::out_line;
  DeviceListing listing = list_devices(backend);
  if (listing.hid_error) return 1;
  if (!listing.found) out_line("   waiting for a key (2 minutes)");
  try {
    auto prompt = std::make_shared<ctap2::TerminalPrompt>();
    ctap2::Ctap2Authenticator auth(std::make_unique<ctap2::HidTransport>(backend), prompt);
    const std::string rp_id = "korvale.selftest";
    // Offers only algorithm -7 (ES256), because the check below handles P-256 signatures alone.
    nlohmann::json create = {
        {"rp", {{"id", rp_id}, {"name", "Korvale self-test"}}},
        {"user",
         {{"id", base64::encode_url(to_bytes("korvale-selftest"))},
          {"name", "self-test"},
          {"displayName", "Korvale self-test"}}},
        {"challenge", b64_sha256("create")},
        {"pubKeyCredParams", nlohmann::json::array({{{"type", "public-key"}, {"alg", -7}}})},
        {"timeout", 120000}};
    out_line("== 1. Registration (as the first sign-in)");
    nlohmann::json reg = auth.make_credential(create);

    Bytes att_bytes = decode_member(reg.value("response", nlohmann::json::object()), "attestationObject");
    cbor::Value att = decode_cbor(att_bytes);
    const cbor::Value* fmt = att.get("fmt");
    std::string fmt_text = fmt && fmt->is_text() ? fmt->as_text() : "?";
    std::size_t certs = 0;
    if (const auto* st = att.get("attStmt"))
      if (const auto* x5c = st->get("x5c"); x5c && x5c->is_array()) certs = x5c->as_array().size();
    Bytes auth_data;
    if (const auto* ad = att.get("authData"); ad && ad->is_bytes()) auth_data = ad->as_bytes();
    // Authenticator data starts with a 32-byte hash, a flags byte and a 4-byte counter, so the
    // AAGUID fills bytes 37 to 52. Shorter data prints an empty AAGUID here and is rejected after
    // the sign-in.
    std::string aaguid = auth_data.size() >= 53 ? hex_encode(auth_data.data() + 37, 16) : "";
    out_line("OK   attestation \"" + fmt_text + "\" with " + std::to_string(certs) + " certificate(s), AAGUID " + aaguid);

    out_line("== 2. Sign-in");
    nlohmann::json get = {{"rpId", rp_id},
                          {"challenge", b64_sha256("get")},
                          {"allowCredentials",
                           nlohmann::json::array({{{"type", "public-key"}, {"id", reg.value("id", nlohmann::json())}}})},
                          {"timeout", 120000}};
    nlohmann::json asr = auth.get_assertion(get);

    if (auth_data.size() < 55) throw Error("credential key is not EC2");
    // The length of the credential id is big-endian: bytes 0x00 0x30 give 48, so the public key
    // starts at 55 + 48 = 103.
    std::size_t id_len = (std::size_t(auth_data[53]) << 8) | auth_data[54];
    cbor::Value cose = decode_cbor(auth_data, 55 + id_len);
    const cbor::Value* x = cose.get(-2);
    const cbor::Value* y = cose.get(-3);
    if (!x || !y || !x->is_bytes() || !y->is_bytes()) throw Error("credential key is not EC2");
    // 0x04 marks an uncompressed point; x and y follow it.
    Bytes point{0x04};
    point.insert(point.end(), x->as_bytes().begin(), x->as_bytes().end());
    point.insert(point.end(), y->as_bytes().begin(), y->as_bytes().end());

    nlohmann::json response = asr.value("response", nlohmann::json::object());
    Bytes a_data = decode_member(response, "authenticatorData");
    Bytes cdj = decode_member(response, "clientDataJSON");
    Bytes sig = decode_member(response, "signature");
    // The key signs the authenticator data followed by the SHA-256 of the client data, so the same
    // bytes are rebuilt in that order.
    Bytes signed_data = a_data;
    Bytes h(32);
    SHA256(cdj.data(), cdj.size(), h.data());
    signed_data.insert(signed_data.end(), h.begin(), h.end());
    if (!devicekey::verify_p256(point, signed_data.data(), signed_data.size(), sig))
      throw Error("the assertion signature does not verify");
    // Byte 32 holds the flags: 0x01 for user present and 0x04 for user verified. A value of 0x01
    // alone fails, as both bits are required.
    if (a_data.size() < 33 || (a_data[32] & 0x05) != 0x05) throw Error("user not present or not verified");
    out_line("OK   signature verified, user verified");
    out_line("SECURITY KEY TEST: OK");
    return 0;
  } catch (const std::exception& e) {
    out_line("SECURITY KEY TEST: FAILED: " + ctap2::full(e));
    return 1;
  }
}

}  // namespace kor::cli
