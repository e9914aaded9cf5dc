// HPKE base mode (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM) with
// single-shot seal, open and secret export, and the MLS labelled encryption.
#pragma once

#include <string_view>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::mls {

struct HpkeKeyPair {
  SecretBytes priv;
  Bytes pub;
};

struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
};

HpkeKeyPair hpke_generate();
HpkeKeyPair hpke_derive_key_pair(const SecretBytes& ikm);

// Single-shot base-mode seal/open (sequence number 0).
HpkeCiphertext hpke_seal(const Bytes& pub, const Bytes& info, const Bytes& aad, const std::uint8_t* pt, size_t n);
SecretBytes hpke_open(const SecretBytes& priv, const Bytes& pub, const Bytes& info, const Bytes& aad,
                      const HpkeCiphertext& ct);

// Base-mode sender setup followed by one export; returns (enc, secret).
std::pair<Bytes, SecretBytes> hpke_send_export(const Bytes& pub, const Bytes& info, const Bytes& exporter_context,
                                               size_t len);
SecretBytes hpke_receive_export(const SecretBytes& priv, const Bytes& pub, const Bytes& enc, const Bytes& info,
                                const Bytes& exporter_context, size_t len);

HpkeCiphertext encrypt_with_label(const Bytes& pub, std::string_view label, const Bytes& context,
                                  const std::uint8_t* pt, size_t n);
SecretBytes decrypt_with_label(const SecretBytes& priv, const Bytes& pub, std::string_view label,
                               const Bytes& context, const HpkeCiphertext& ct);

}  // namespace kor::mls
