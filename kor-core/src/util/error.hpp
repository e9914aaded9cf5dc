// Error values of the whole program.
//
// A failure is a kor::Error, thrown as an exception. It carries a chain of
// English messages, outermost first ("sending the message: uploading the
// file: connection refused"), and optionally one typed cause at the bottom of
// the chain: an ApiError (a server refusal or a local check in the same
// vocabulary) or a KeyError (a security-key failure). Context added on the way
// up never hides the typed cause: api_error() and key_error() find it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kor {

class Error;

// The error of a server answer whose status is not 2xx, or of a local check
// reported in the server's vocabulary (status 0).
struct ApiError {
  std::uint16_t status = 0;
  std::string code;
  std::optional<std::string> field;
  std::optional<std::string> reason;

  // "{code} (HTTP {status})" or "{code} (HTTP {status}): {reason}".
  std::string display() const;
  // A locally made ApiError: status 0, no reason.
  static Error make(std::string code, std::optional<std::string> field = std::nullopt);
};

// A coded security-key failure (code from the key_ vocabulary, English detail).
struct KeyError {
  std::string code;
  std::string detail;

  // "{code}: {detail}".
  std::string display() const;
};

class Error : public std::exception {
 public:
  // A plain error with one message and no cause.
  explicit Error(std::string message);
  // A message over an inner error (the inner error becomes the cause chain).
  Error(std::string message, const Error& cause);

  static Error api(ApiError e);
  static Error key(KeyError e);
  // Wraps a foreign exception (std::exception's what()).
  static Error from(const std::exception& e);

  // Returns this error with `message` added as the outermost context.
  Error context(std::string message) const;

  // The messages, outermost first. For a typed cause the last entry is its
  // display text.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The alternate display: every message of the chain joined with ": ".
  std::string full() const;

  const ApiError* api_error() const;
  const KeyError* key_error() const;

  const char* what() const noexcept override;

 private:
  Error() = default;
  std::vector<std::string> chain_;
  std::shared_ptr<const ApiError> api_;
  std::shared_ptr<const KeyError> key_;
  std::shared_ptr<std::string> what_;
};

// Runs f(); an Error thrown by it gets `message` as its outermost context, and
// any other std::exception becomes an Error under that context.
template <class F>
decltype(auto) with_context(std::string_view message, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    throw e.context(std::string(message));
  } catch (const std::exception& e) {
    throw Error(std::string(message), Error::from(e));
  }
}

}  // namespace kor
