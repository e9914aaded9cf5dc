// Enrollment of a new device from an enrollment link, through a temporary
// WireGuard tunnel to the server's enrollment endpoint (TCP 8443 inside it).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "enroll/devicestate.hpp"
#include "session/connection.hpp"
#include "session/http.hpp"
#include "session/netaddr.hpp"
#include "util/json.hpp"

namespace kor::enroll {

inline constexpr const char* kClientVersion = "0.1.0";
inline constexpr std::uint16_t kEnrollPort = 8443;
inline constexpr std::uint64_t kHandshakeWaitSecs = 15;
inline constexpr const char* kDeviceKeyFile = "device.key";

// The body of the enrollment request (compact, keys in this order).
struct EnrollRequest {
  std::string csr_pem;
  std::string hostname;
  std::string os;
  std::string client_version = kClientVersion;
  std::string wg_public_key;
  std::string key_storage;

  json::OrderedJson to_json() const;
};

// The server's answer.
struct EnrollResponse {
  std::string device_id;
  std::string status;
  std::optional<std::string> verification_code;
  std::string certificate_pem;
  std::string ca_pem;
  net::Ipv4Addr address;
  std::string psk;
  std::string server_key;
  net::Ipv4Addr gateway;
  std::string key_protection;

  // Every key but verification_code is required; others are ignored.
  static EnrollResponse from_json(const json::Json& v);
};

// The progress callback: "tunnel", "key", "certificate", "done".
using Progress = std::function<void(const std::string& step)>;

// POST base_url + "/enroll". Errors: "enrollment request failed" (cause: the
// HTTP client's error), "invalid answer from the server", or the server's
// ApiError.
EnrollResponse request(const session::HttpClient& client, const std::string& base_url,
                       const std::string& authorization, const EnrollRequest& req);

// Enrolls the device of `profile_dir` from `link_text`; gives the saved
// record. `start` brings up the temporary tunnel.
DeviceState enroll(const std::filesystem::path& profile_dir, std::string_view link_text,
                   const std::string& device_name, const Progress& progress, const session::TunnelStarter& start);

// Deletes "device.key" for the key kinds kept in that file ("file",
// "secure-enclave"); nothing for the others. Failures are ignored.
void remove_device_key(std::string_view key_storage_kind, const std::filesystem::path& device_key_path);

}  // namespace kor::enroll
