// The enrolled device's record ("device.json"), its WireGuard secrets
// ("wireguard.secret"), enrollment links and the removal of a profile's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/netaddr.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/secret.hpp"

namespace kor::enroll {

// Where the device signing key lives. Written as a JSON object whose "kind"
// comes first, followed by the variant's own members.
struct KeyStorage {
  enum class NcryptProvider { Software, Tpm };

  struct File {
    bool operator==(const File&) const = default;
  };
  struct Ncrypt {
    NcryptProvider provider = NcryptProvider::Software;
    std::string name;
    bool operator==(const Ncrypt&) const = default;
  };
  struct SecureEnclave {
    bool operator==(const SecureEnclave&) const = default;
  };
  struct AndroidKeystore {
    std::string alias;
    bool strongbox = false;
    bool operator==(const AndroidKeystore&) const = default;
  };

  std::variant<File, Ncrypt, SecureEnclave, AndroidKeystore> value = SecureEnclave{};

  // "file", "ncrypt", "secure-enclave" or "android-keystore".
  std::string_view kind() const;
  json::OrderedJson to_json() const;
  static KeyStorage from_json(const json::Json& v);
  bool operator==(const KeyStorage&) const = default;
};

struct DeviceState {
  std::string server_name;
  std::string rp_id;
  std::string user;
  std::string device_id;
  std::string device_name;
  net::Ipv4Addr address;
  net::Ipv4Addr gateway;
  std::vector<std::string> endpoints;
  std::string server_key;
  std::string ca_pem;
  std::string cert_pem;
  KeyStorage key_storage;
  std::string key_protection;
  std::string status;
  std::optional<std::string> verification_code;
  std::int64_t enrolled_at = 0;
  // The user id this device belongs to, pinned at its first sign-in; a
  // sign-in answer for another user is refused. Absent in records written
  // before it existed, and then not written either.
  std::optional<std::string> user_id;

  bool operator==(const DeviceState&) const = default;

  // The record of "device.json" in `profile_dir`; nullopt when the device is
  // not enrolled (no such file). Errors: the read's I/O error, or
  // "device.json is damaged" over the JSON reader's error.
  static std::optional<DeviceState> load(const std::filesystem::path& profile_dir);
  // Replaces "device.json" whole (fsx::replace_file: a temporary of its own
  // per writer, so writers at once never tear it). Errors: the I/O error.
  void save(const std::filesystem::path& profile_dir) const;

  // The exact text of "device.json" (indented, no final line feed).
  std::string to_text() const;
  static DeviceState from_json(const json::Json& v);
};

// The device's WireGuard private key and pre-shared key (standard base64).
struct WgSecrets {
  SecretString private_key;
  SecretString psk;

  // Compact {"private_key":"…","psk":"…"}.
  SecretBytes to_json() const;
  // Reads the opened plaintext of "wireguard.secret"; throws the JSON
  // reader's error.
  static WgSecrets from_json(const std::uint8_t* data, size_t len);
};

// The file name of the sealed WireGuard secrets.
inline constexpr const char* kWgSecretsFile = "wireguard.secret";
inline constexpr const char* kDeviceFile = "device.json";

// Seals the secrets into "wireguard.secret" of the profile folder.
void save_wg_secrets(const WgSecrets& s, const std::filesystem::path& profile_dir);
// Opens "wireguard.secret" of the profile folder; sealed-file errors and the
// JSON reader's error are passed on. The plaintext is wiped.
WgSecrets load_wg_secrets(const std::filesystem::path& profile_dir);

struct EnrollmentLink {
  std::uint32_t v = 0;
  Bytes s;
  std::string ca;
  std::vector<std::string> e;
  std::string k;
  std::string p;
  std::string q;
  net::Ipv4Addr a;
  net::Ipv4Addr g;
  std::string u;
  std::string n;
  std::string r;
  std::int64_t x = 0;

  // True when the link carries an expiry that lies before `now_secs`.
  bool expired(std::uint64_t now_secs) const;
};

inline constexpr std::string_view kLinkPrefix = "korvale://enroll/kve1.";
inline constexpr size_t kMaxLinkPayload = 4096;

// Errors: "not a Korvale enrollment link", "enrollment link too long",
// "malformed enrollment link" (with or without the decoder's cause).
EnrollmentLink parse_link(std::string_view text);

// Deletes "device.json", "wireguard.secret", "mls.secret", "messages.secret"
// with its journal, "history.secret" and "secrets.se" of the folder,
// ignoring every failure.
void remove_state_files(const std::filesystem::path& profile_dir);

}  // namespace kor::enroll
