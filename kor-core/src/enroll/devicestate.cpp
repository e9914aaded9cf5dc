/*
 * Converts the device record, its WireGuard keys and enrollment links between their stored or
 * pasted text and typed structs, throwing when the text does not fit. The record goes through
 * to_text and from_json, with save and load adding the file access; the WireGuard keys make the
 * same round trip but are sealed on disk. A link passes through trimming, prefix and length
 * checks, base64 decoding, JSON reading and final size checks before parse_link returns it. Expiry
 * is not part of that: the caller has to ask expired() itself.
 */
#include "enroll/devicestate.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "tpm/sealed.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace kor::enroll {

namespace fs = std::filesystem;
using json::Json;
using json::OrderedJson;
using json::bool_member;
using json::i64_member;
using json::member;
using json::optional_string_member;
using json::string_list_member;
using json::string_member;
using json::u32_member;
using json::wrong_type;

namespace {

// Reads the member as text and then parses it, so an address that does not parse stops the whole
// record or link. The error names the key and quotes the refused text.
net::Ipv4Addr ipv4_member(const Json& obj, const char* key) {
  std::string text = string_member(obj, key);
  auto a = net::Ipv4Addr::parse(text);
  if (!a) throw Error(std::string("invalid IPv4 address for `") + key + "`: " + text);
  return *a;
}

// Guards a value before its members are looked up; `what` completes the error text.
const Json& object_of(const Json& v, const char* what) {
  if (!v.is_object()) throw Error(std::string("invalid type: expected ") + what);
  return v;
}

}  // namespace

// ---- KeyStorage ----

std::string_view KeyStorage::kind() const {
  // The index follows the order of the alternatives in the variant's declaration, so reordering
  // them there would change the kind written to disk. The default case stands for index 3.
  switch (value.index()) {
    case 0: return "file";
    case 1: return "ncrypt";
    case 2: return "secure-enclave";
    default: return "android-keystore";
  }
}

// The ordered JSON type keeps insertion order, which is what puts "kind" first. File and
// SecureEnclave match neither get_if, so they end as an object with "kind" alone.
OrderedJson KeyStorage::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["kind"] = std::string(kind());
  if (auto* n = std::get_if<Ncrypt>(&value)) {
    o["provider"] = n->provider == NcryptProvider::Tpm ? "tpm" : "software";
    o["name"] = n->name;
  } else if (auto* a = std::get_if<AndroidKeystore>(&value)) {
    o["alias"] = a->alias;
    o["strongbox"] = a->strongbox;
  }
  return o;
}

KeyStorage KeyStorage::from_json(const Json& v) {
  object_of(v, "a key storage object");
  const std::string kind = string_member(v, "kind");
  // Starts as SecureEnclave by default, but each accepted kind assigns its own alternative and an
  // unknown one throws, so the default is never returned by accident.
  KeyStorage ks;
  if (kind == "file") {
    ks.value = File{};
  } else if (kind == "secure-enclave") {
    ks.value = SecureEnclave{};
  } else if (kind == "ncrypt") {
    std::string provider = string_member(v, "provider");
    // `n` starts as Software, yet the provider is set from the text or the object is refused:
    // "TPM" in capitals matches neither name and throws.
    Ncrypt n;
    if (provider == "software") {
      n.provider = NcryptProvider::Software;
    } else if (provider == "tpm") {
      n.provider = NcryptProvider::Tpm;
    } else {
      throw Error("unknown variant `" + provider + "`, expected `software` or `tpm`");
    }
    n.name = string_member(v, "name");
    ks.value = std::move(n);
  } else if (kind == "android-keystore") {
    AndroidKeystore a;
    a.alias = string_member(v, "alias");
    a.strongbox = bool_member(v, "strongbox");
    ks.value = std::move(a);
  } else {
    throw Error("unknown variant `" + kind +
                "`, expected one of `file`, `ncrypt`, `secure-enclave`, `android-keystore`");
  }
  return ks;
}

// ---- DeviceState ----

DeviceState DeviceState::from_json(const Json& v) {
  object_of(v, "a device record object");
  DeviceState d;
  d.server_name = string_member(v, "server_name");
  d.rp_id = string_member(v, "rp_id");
  d.user = string_member(v, "user");
  d.device_id = string_member(v, "device_id");
  d.device_name = string_member(v, "device_name");
  d.address = ipv4_member(v, "address");
  d.gateway = ipv4_member(v, "gateway");
  d.endpoints = string_list_member(v, "endpoints");
  d.server_key = string_member(v, "server_key");
  d.ca_pem = string_member(v, "ca_pem");
  d.cert_pem = string_member(v, "cert_pem");
  d.key_storage = KeyStorage::from_json(member(v, "key_storage"));
  d.key_protection = string_member(v, "key_protection");
  d.status = string_member(v, "status");
  d.verification_code = optional_string_member(v, "verification_code");
  d.enrolled_at = i64_member(v, "enrolled_at");
  d.user_id = optional_string_member(v, "user_id");
  return d;
}

// Members appear in the file in the order they are assigned here. A string with invalid UTF-8 gets
// replacement characters in the output instead of making dump throw.
std::string DeviceState::to_text() const {
  OrderedJson o = OrderedJson::object();
  o["server_name"] = server_name;
  o["rp_id"] = rp_id;
  o["user"] = user;
  o["device_id"] = device_id;
  o["device_name"] = device_name;
  o["address"] = address.to_string();
  o["gateway"] = gateway.to_string();
  o["endpoints"] = endpoints;
  o["server_key"] = server_key;
  o["ca_pem"] = ca_pem;
  o["cert_pem"] = cert_pem;
  o["key_storage"] = key_storage.to_json();
  o["key_protection"] = key_protection;
  o["status"] = status;
  // A missing code is written as null and keeps its key, while a missing user_id leaves its key
  // out altogether.
  o["verification_code"] = verification_code ? OrderedJson(*verification_code) : OrderedJson(nullptr);
  o["enrolled_at"] = enrolled_at;
  if (user_id) o["user_id"] = *user_id;
  // Two spaces per level, "key": value, non-ASCII kept as UTF-8.
  return o.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<DeviceState> DeviceState::load(const fs::path& profile_dir) {
  // The read stays outside the try block, so an I/O failure is passed on as it is and not reported
  // as a damaged record.
  std::optional<std::string> text = fsx::read_file_if_exists(profile_dir / kDeviceFile);
  if (!text) return std::nullopt;
  try {
    return from_json(json::parse(*text));
  } catch (const Error& e) {
    throw Error("device.json is damaged", e);
  } catch (const std::exception& e) {
    throw Error("device.json is damaged", Error::from(e));
  }
}

void DeviceState::save(const fs::path& profile_dir) const {
  std::error_code ec;
  // The folder has to exist before the record can be put into it. The mode 0600 below gives access
  // to the file's owner only.
  fsx::create_private_directories(profile_dir, ec);
  if (ec) throw Error("creating " + fsx::display(profile_dir), Error(ec.message()));
  const fs::path target = profile_dir / kDeviceFile;
  fsx::replace_file(target, to_text(), 0600);
}

// ---- WgSecrets ----

SecretBytes WgSecrets::to_json() const {
  // Built by hand so that no copy of the keys lands in an unwiped buffer.
  auto quoted = [](SecretString& out, const SecretString& s) {
    out.push_back('"');
    for (char c : s) {
      // The backslash keeps a quote or backslash in the value from ending the string early.
      // Standard base64 contains neither and passes unchanged.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  };
  SecretString text;
  // The fixed text takes 27 characters: 15 and 7 for the two member names with their punctuation,
  // 4 quotes and the closing brace. That leaves 13 of the 40 for escapes, so the buffer normally
  // need not grow and move the keys to another allocation.
  text.reserve(private_key.size() + psk.size() + 40);
  text += "{\"private_key\":";
  quoted(text, private_key);
  text += ",\"psk\":";
  quoted(text, psk);
  text += "}";
  return SecretBytes(text.begin(), text.end());
}

WgSecrets WgSecrets::from_json(const std::uint8_t* data, size_t len) {
  Json v = json::parse(std::string_view(reinterpret_cast<const char*>(data), len));
  object_of(v, "an object with private_key and psk");
  WgSecrets s;
  auto take = [&](const char* key, SecretString& out) {
    auto it = v.find(key);
    if (it == v.end()) throw Error(std::string("missing field `") + key + "`");
    if (!it->is_string()) wrong_type(key, "a string");
    // A reference into the parsed tree, not a copy, so the wipe clears the tree's own string once
    // the key sits in `out`. This is why `v` is not const.
    auto& str = it->get_ref<std::string&>();
    out.assign(str.begin(), str.end());
    wipe(str);
  };
  take("private_key", s.private_key);
  take("psk", s.psk);
  return s;
}

void save_wg_secrets(const WgSecrets& s, const fs::path& profile_dir) {
  SecretBytes plain = s.to_json();
  devicekey::write_sealed(profile_dir / kWgSecretsFile, plain);
}

WgSecrets load_wg_secrets(const fs::path& profile_dir) {
  SecretBytes plain = devicekey::open_sealed(profile_dir / kWgSecretsFile);
  return WgSecrets::from_json(plain.data(), plain.size());
}

// ---- links ----

bool EnrollmentLink::expired(std::uint64_t now_secs) const {
  // Zero or a negative `x` means no expiry. The second itself still counts as valid: with x = 100
  // the link is good at 100 and expired at 101.
  return x > 0 && static_cast<std::uint64_t>(x) < now_secs;
}

namespace {

// Length of a Unicode White_Space character encoded at the start (or end) of
// `s`, 0 when there is none.
bool is_white_space(char32_t c) {
  // The highest value listed, U+3000, takes three bytes in UTF-8, which is why the two functions
  // below look at no more than three.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes just the first UTF-8 character and gives its length in bytes if it is white space, so
// the caller can cut exactly that many.
size_t leading_space(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2) {
    // Joins five bits of the first byte with six of the second: C2 A0 gives 2 << 6 | 0x20 = 0xA0,
    // the no-break space, so the result is 2.
    char32_t c = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    return is_white_space(c) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3) {
    // Four bits, then six and six: E3 80 80 gives 3 << 12 = 0x3000, so the result is 3. Four-byte
    // characters are never white space and fall through to 0.
    char32_t c = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Steps back over continuation bytes until a byte that starts a character, then lets leading_space
// judge it. For C3 A9 the first step sees A9 and goes on, the second finds C3, decodes U+00E9 and
// returns 0. The comparison with `n` makes sure the character fills the whole tail.
size_t trailing_space(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    auto lead = static_cast<unsigned char>(tail[0]);
    bool starts_char = lead < 0x80 || (lead & 0xC0) == 0xC0;
    if (!starts_char) continue;
    return leading_space(tail) == n ? n : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  // Both helpers return 0 for an empty view, so text made of white space alone ends the loops as
  // an empty view.
  return s;
}

// Checks only that the members are present and of the right type; version and sizes are left to
// parse_link.
EnrollmentLink link_from_json(const Json& v) {
  object_of(v, "an enrollment link object");
  EnrollmentLink l;
  l.v = u32_member(v, "v");
  {
    std::string s = string_member(v, "s");
    try {
      // `s` is standard base64 inside the JSON, while the payload around it is URL-safe without
      // padding.
      l.s = base64::decode(s, base64::Alphabet::Standard, base64::Padding::Canonical);
    } catch (const Error& e) {
      throw Error("invalid base64 for `s`", e);
    }
  }
  l.ca = string_member(v, "ca");
  l.e = string_list_member(v, "e");
  l.k = string_member(v, "k");
  l.p = string_member(v, "p");
  l.q = string_member(v, "q");
  l.a = ipv4_member(v, "a");
  l.g = ipv4_member(v, "g");
  l.u = string_member(v, "u");
  l.n = string_member(v, "n");
  l.r = string_member(v, "r");
  l.x = i64_member(v, "x");
  return l;
}

}  // namespace

EnrollmentLink parse_link(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() < kLinkPrefix.size() || !text.starts_with(kLinkPrefix))
    throw Error("not a Korvale enrollment link");
  std::string_view payload = text.substr(kLinkPrefix.size());
  // Bounds the work before anything is decoded: 4096 base64 characters make at most 3072 bytes of
  // JSON.
  if (payload.size() > kMaxLinkPayload) throw Error("enrollment link too long");
  Bytes raw;
  try {
    raw = base64::decode(payload, base64::Alphabet::UrlSafe, base64::Padding::None);
  } catch (const Error& e) {
    throw Error("malformed enrollment link", e);
  }
  EnrollmentLink link;
  try {
    link = link_from_json(json::parse(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
  } catch (const std::exception& e) {
    throw Error("malformed enrollment link", Error::from(e));
  }
  // enroll relies on these checks: it takes the first endpoint without testing for an empty list,
  // and compares `ca` with the 64 hex digits of a SHA-256 digest.
  if (link.v != 1 || link.s.size() != 24 || link.ca.size() != 64 || link.e.empty())
    throw Error("malformed enrollment link");
  return link;
}

void remove_state_files(const fs::path& profile_dir) {
  // "device.key" is not in this list; remove_device_key deals with it. The error_code form keeps
  // one failed removal from stopping the rest.
  for (const char* name :
       {"device.json", "wireguard.secret", "mls.secret", "messages.secret", "messages.journal.secret",
        "history.secret", "secrets.se"}) {
    std::error_code ec;
    fs::remove(profile_dir / name, ec);
  }
}

}  // namespace kor::enroll
