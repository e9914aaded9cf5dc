// The CTAP2 client: commands and their CBOR answers, the key's GetInfo, the
// status-to-error table, user verification, and the WebAuthn ceremonies on a
// security key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "authenticator/authenticator.hpp"
#include "authenticator/keyprompt.hpp"
#include "ctap2/cbor.hpp"
#include "ctap2/pin.hpp"
#include "ctap2/transport.hpp"

namespace kor::ctap2 {

inline constexpr std::uint8_t kMakeCredential = 0x01;
inline constexpr std::uint8_t kGetAssertion = 0x02;
inline constexpr std::uint8_t kGetInfo = 0x04;
inline constexpr std::uint8_t kClientPin = 0x06;

// The decoded answer of a command (status 0), or the key's non-zero status.
using Answer = std::variant<cbor::Value, std::uint8_t>;

// Sends one command; status 0x2D is the KeyError key_cancelled "cancelled".
Answer command(CtapChannel& channel, std::uint8_t cmd, const std::optional<cbor::Value>& params,
               Deadline deadline, KeyInteraction& prompt, KeyStatus kind);

// The KeyError of a status byte, "{context}: CTAP2 error 0x{status}".
Error status_error(std::uint8_t status, const std::string& context);

struct AuthenticatorInfo {
  std::vector<std::string> versions;
  std::vector<std::string> extensions;
  Bytes aaguid;
  std::vector<std::pair<std::string, bool>> options;
  std::vector<std::uint64_t> pin_uv_auth_protocols;
  std::uint64_t min_pin_length = 4;
  std::optional<std::uint64_t> firmware_version;

  static AuthenticatorInfo parse(const cbor::Value& answer);
  std::string describe() const;
  std::optional<bool> option(const std::string& name) const;
  bool has_extension(const std::string& name) const;
};

// 2 when offered, else 1 when offered or nothing is listed, else none.
std::optional<int> choose_pin_protocol(const std::vector<std::uint64_t>& protocols);

// Shows `kind` at the first keepalive asking for a touch; forwards cancels.
class KeepalivePrompt : public KeepaliveSink {
 public:
  KeepalivePrompt(KeyInteraction& prompt, KeyStatus kind) : prompt_(prompt), kind_(kind) {}
  void keepalive(std::uint8_t status) override;
  bool is_cancelled() override { return prompt_.is_cancelled(); }

 private:
  KeyInteraction& prompt_;
  KeyStatus kind_;
  bool shown_ = false;
};

// Adds the options / pinUvAuthParam / pinUvAuthProtocol entries to a request.
void add_user_verification(cbor::Value& request, const std::optional<pin::PinUvToken>& token,
                           const Bytes& client_data_hash, int k_opt, int k_param, int k_proto,
                           bool ask_presence);

// The ceremony's time limit from options.timeout (30 s to 300 s, else 120 s).
std::chrono::milliseconds timeout_of(const nlohmann::json& options);
Deadline deadline(const nlohmann::json& options);

// Credential descriptors {"id": bytes, "type": "public-key"} of a JSON list.
std::vector<cbor::Value> credential_list(const nlohmann::json& value);

// The list form ["a", "b"] of texts.
std::string quoted_list(const std::vector<std::string>& items);

class Ctap2Authenticator : public Authenticator {
 public:
  Ctap2Authenticator(std::unique_ptr<KeyTransport> transport, KeyInteractionRef prompt)
      : transport_(std::move(transport)), prompt_(std::move(prompt)) {}

  nlohmann::json make_credential(const nlohmann::json& options) override;
  nlohmann::json get_assertion(const nlohmann::json& options) override;

  struct Connected {
    AuthenticatorInfo info;
    std::unique_ptr<CtapChannel> channel;
  };
  Connected connect(Deadline deadline);
  // A token, or nothing when the key verifies the user by itself.
  std::optional<pin::PinUvToken> pin_uv_token(const AuthenticatorInfo& info, CtapChannel& channel,
                                              std::uint64_t permissions, const std::string& rp_id,
                                              bool allow_new_pin, Deadline deadline);

 private:
  nlohmann::json do_make_credential(const nlohmann::json& options);
  nlohmann::json do_get_assertion(const nlohmann::json& options);
  template <class F>
  nlohmann::json finish(F&& body);

  std::unique_ptr<KeyTransport> transport_;
  KeyInteractionRef prompt_;
};

}  // namespace kor::ctap2
