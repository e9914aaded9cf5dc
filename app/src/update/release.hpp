// The signed release description that the organisation's server offers:
// its answer form, the Ed25519 signature check against the built-in
// update-signing key, the key=value syntax and the rules of every key.
// Everything here is a pure function of its input.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kor::update {

struct ReleaseVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
  // "2.10.0".
  std::string text() const;
  auto operator<=>(const ReleaseVersion&) const = default;
};

struct ReleasePackage {
  ReleaseVersion version;
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
  bool operator==(const ReleasePackage&) const = default;
};

// An instant read from an RFC 3339 date-time: whole seconds since 1970
// (rounded down) and the nanoseconds within that second.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

struct Release {
  std::string channel;
  Instant published;
  std::string severity;
  std::string notes;
  std::optional<ReleasePackage> client_win, client_mac, client_android;
  std::optional<ReleaseVersion> min_server_for_client;
};

enum class UpdateErrorKind { BadKey, BadSignature, Malformed, NotNewer, Rollback, SizeMismatch, HashMismatch, UnexpectedFile };

// The error of the update module; its message is the text form.
class UpdateError : public Error {
 public:
  UpdateError(UpdateErrorKind kind, std::string detail = {});
  UpdateErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The variant's name, and for Malformed and UnexpectedFile its text:
  // Malformed("format").
  std::string debug() const;

 private:
  UpdateErrorKind kind_;
  std::string detail_;
};

// The built-in update-signing key (a PEM public-key block).
std::string_view builtin_release_key();

// The raw 32-byte Ed25519 key of a PEM public-key block; BadKey when it is
// not one (wrong header, wrong length, not a point of the curve).
Bytes release_key_from(std::string_view pem);
// release_key_from(builtin_release_key()).
Bytes release_key();

// The description text of a 2xx answer {"release", "signature"}, checked
// against `key_pem`. Errors: the base64 decoder's text, BadKey,
// BadSignature, Malformed("too large"), Malformed("not UTF-8").
std::string verify_release_with(const nlohmann::json& answer, std::string_view key_pem);
std::string verify_release(const nlohmann::json& answer);

inline constexpr std::size_t kMaxReleaseBytes = 65536;

Release parse_release(std::string_view text);
std::optional<ReleasePackage> parse_package(const std::map<std::string, std::string>& keys, std::string_view entry);
ReleaseVersion parse_version(std::string_view text);
// An RFC 3339 date-time; nullopt when the text is not one.
std::optional<Instant> parse_date_time(std::string_view text);

}  // namespace kor::update
