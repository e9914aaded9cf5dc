// PIN/UV auth protocols 1 and 2: key agreement, encryption and
// authentication of clientPin parameters and extension inputs.
#pragma once

#include <cstdint>

#include "ctap2/cbor.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::ctap2::pin {

struct PinKeyAgreement {
  cbor::Value platform_key;   // our COSE public key
  SecretBytes shared_secret;  // 32 bytes (protocol 1) or HMAC key + AES key (protocol 2)
  int protocol = 1;
};

struct PinUvToken {
  SecretBytes token;  // 16 or 32 bytes
  int protocol = 1;
};

// ECDH with the key's COSE key and the protocol's key derivation.
PinKeyAgreement key_agreement(int protocol, const cbor::Value& peer);
// The same with our private scalar given; key_agreement draws it at random.
PinKeyAgreement key_agreement_with(int protocol, const cbor::Value& peer, const std::uint8_t scalar[32]);
Bytes encrypt(const PinKeyAgreement& agreement, const std::uint8_t* data, std::size_t len);
inline Bytes encrypt(const PinKeyAgreement& a, const Bytes& b) { return encrypt(a, b.data(), b.size()); }
SecretBytes decrypt(const PinKeyAgreement& agreement, const Bytes& data);
Bytes authenticate(int protocol, const SecretBytes& key, const std::uint8_t* msg, std::size_t len);
inline Bytes authenticate(int protocol, const SecretBytes& key, const Bytes& msg) {
  return authenticate(protocol, key, msg.data(), msg.size());
}

}  // namespace kor::ctap2::pin
