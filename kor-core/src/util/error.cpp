/*
 * Builds errors as a list of messages, outermost first, with a typed cause behind a shared
 * pointer. Adding context makes a new Error that copies the messages and shares the cause.
 */
#include "util/error.hpp"

namespace kor {

std::string ApiError::display() const {
  std::string s = code + " (HTTP " + std::to_string(status) + ")";
  if (reason) s += ": " + *reason;
  return s;
}

Error ApiError::make(std::string code, std::optional<std::string> field) {
  ApiError e;
  e.code = std::move(code);
  e.field = std::move(field);
  return Error::api(std::move(e));
}

std::string KeyError::display() const { return code + ": " + detail; }

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

// what_ is not taken over, because it may hold the cause's text without the new message.
Error::Error(std::string message, const Error& cause)
    : api_(cause.api_), key_(cause.key_) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(message));
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

Error Error::api(ApiError e) {
  Error out;
  // The text must be made before e is moved from below.
  out.chain_.push_back(e.display());
  out.api_ = std::make_shared<const ApiError>(std::move(e));
  return out;
}

Error Error::key(KeyError e) {
  Error out;
  out.chain_.push_back(e.display());
  out.key_ = std::make_shared<const KeyError>(std::move(e));
  return out;
}

Error Error::from(const std::exception& e) {
  // An Error caught as a std::exception keeps its whole chain and typed cause; from others only
  // the text survives.
  if (auto* k = dynamic_cast<const Error*>(&e)) return *k;
  return Error(e.what());
}

Error Error::context(std::string message) const { return Error(std::move(message), *this); }

std::string Error::full() const {
  std::string s;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) s += ": ";
    s += chain_[i];
  }
  return s;
}

const ApiError* Error::api_error() const { return api_.get(); }
const KeyError* Error::key_error() const { return key_.get(); }

const char* Error::what() const noexcept {
  try {
    // Built on the first call and kept in the object, since the returned pointer must stay valid
    // after the call.
    if (!what_) const_cast<Error*>(this)->what_ = std::make_shared<std::string>(full());
    return what_->c_str();
  } catch (...) {
    return "error";
  }
}

}  // namespace kor
