// A security key in software for the tests: a HID backend with one FIDO
// interface that speaks CTAPHID over 64-byte reports and CTAP2 with PIN/UV
// auth protocols 1 and 2, makeCredential, getAssertion and hmac-secret. Its
// cryptography is written against OpenSSL separately from the client's.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ctap2/cbor.hpp"
#include "ctap2/transport.hpp"

namespace softkey {

using kor::Bytes;

struct Config {
  std::vector<std::string> versions{"FIDO_2_0", "FIDO_2_1"};
  std::vector<std::uint64_t> protocols{2, 1};
  bool client_pin_supported = true;
  std::optional<std::string> pin;  // none: the key has no PIN yet
  bool builtin_uv = false;         // option "uv" true (a fingerprint reader)
  bool pin_uv_auth_token = true;   // option "pinUvAuthToken"
  bool hmac_secret = true;
  std::uint64_t min_pin_length = 4;
  std::uint32_t retries = 8;
  bool report_retries = true;
  int keepalives = 2;              // keepalives (status 2) before an answer that needs a touch
  std::deque<std::uint8_t> uv_results;  // per fingerprint attempt: 0 success, else the status
  bool plugged_in = true;
};

class SoftKey;

struct Credential {
  Bytes id;
  std::string rp_id;
  Bytes user_id;
  Bytes private_der;  // PKCS#8
  Bytes public_point;
  Bytes cred_random;
};

// The backend and the key's state; the tests inspect what the key saw.
class SoftKey : public kor::ctap2::HidBackend {
 public:
  explicit SoftKey(Config c = {});
  ~SoftKey() override;

  std::vector<kor::ctap2::HidDeviceInfo> enumerate() override;
  std::unique_ptr<kor::ctap2::HidLink> open(const kor::ctap2::HidDeviceInfo& info) override;

  Config config;
  std::mutex m;
  // What arrived: CTAP2 command byte, and the clientPin subcommand (0 otherwise).
  std::vector<std::pair<std::uint8_t, int>> commands;
  std::vector<kor::cbor::Value> requests;  // the decoded parameters, same order
  std::map<Bytes, Credential> credentials;
  int cancels_seen = 0;
  std::uint32_t counter = 0;
  Bytes aaguid;

  // The hmac-secret output of a credential for a 32-byte salt.
  Bytes expected_prf(const Bytes& cred_id, const Bytes& salt);
  // Handles one CTAP2 message; sets *needs_touch when the answer waits for one.
  Bytes handle(const Bytes& msg, bool* needs_touch);

 private:
  Bytes client_pin(const kor::cbor::Value& req);
  Bytes make_credential(const kor::cbor::Value& req);
  Bytes get_assertion(const kor::cbor::Value& req);
  Bytes get_info();
  bool check_token(const kor::cbor::Value& req, int k_param, int k_proto, const Bytes& cdh, std::uint64_t perm,
                   std::uint8_t* status);

  struct Agreement;
  std::unique_ptr<Agreement> ka_;
  Bytes token_;
  std::uint64_t token_perms_ = 0;
  std::optional<std::string> token_rp_;
};

}  // namespace softkey
