// How a security-key ceremony talks to its user, and its status words.
// KeyError itself lives with the other error values in util/error.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace kor {

enum class KeyStatus : std::uint8_t {
  insert = 0,
  working = 1,
  touch = 2,
  fingerprint = 3,
  fingerprint_retry = 4,
  done = 5,
};

struct PinRequest {
  std::optional<std::uint32_t> retries;
  std::uint64_t min_length = 4;
  bool new_pin = false;  // "new": the user chooses a PIN for a key that has none
  bool wrong = false;
  bool fingerprint_blocked = false;
};

class KeyInteraction {
 public:
  virtual ~KeyInteraction() = default;
  virtual void status(KeyStatus s) = 0;
  // The PIN the user typed, or nothing when the user cancelled.
  virtual std::optional<SecretString> pin(const PinRequest& req) = 0;
  virtual bool is_cancelled() = 0;
  virtual void log(const std::string& line) = 0;
};

using KeyInteractionRef = std::shared_ptr<KeyInteraction>;

// An ordinary error value carrying a KeyError.
inline Error key_error(std::string code, std::string detail) {
  return Error::key(KeyError{std::move(code), std::move(detail)});
}

}  // namespace kor
