// The WebAuthn ceremonies as the rest of the program sees them, and the
// client data that binds a ceremony to its relying party.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kor {

// Registration and sign-in over WebAuthn JSON. Both run on the caller's
// thread and block until the ceremony ends (the PIN prompt included).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // PublicKeyCredentialCreationOptions in, the PublicKeyCredential out.
  virtual nlohmann::json make_credential(const nlohmann::json& options) = 0;
  // PublicKeyCredentialRequestOptions in, the PublicKeyCredential out.
  virtual nlohmann::json get_assertion(const nlohmann::json& options) = 0;
};

using AuthenticatorRef = std::shared_ptr<Authenticator>;

namespace authenticator {

// The compact client data text: challenge, crossOrigin false,
// origin "https://" + rp id, type ("webauthn.create" / "webauthn.get").
std::string client_data_json(std::string_view type, std::string_view challenge, std::string_view rp_id);

}  // namespace authenticator
}  // namespace kor
