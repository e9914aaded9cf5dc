/*
 * Encrypts to an X25519 public key, or agrees on an exported secret with its holder, in one shot
 * with no state kept between calls. A sender makes a fresh ephemeral key and mixes its
 * Diffie-Hellman result into a shared secret; the receiver rebuilds that secret from the ephemeral
 * public key sent along. Both sides then run the same key schedule over the shared secret and the
 * info, which yields the AEAD key, the nonce and an exporter secret. The MLS labelled functions
 * are a thin layer that encodes label and context into the info.
 */
#include "mls/hpke.hpp"

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace {

const Bytes kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
const Bytes kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};

// Joins the parts with no separators or lengths, so callers must keep the order the standard
// fixes.
Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The input is gathered in SecretBytes, not through cat(), because ikm may be a Diffie-Hellman
// result. A null ikm with n = 0 adds nothing, leaving only the prefix, suite and label.
SecretBytes labeled_extract(const Bytes& suite, const SecretBytes& salt, std::string_view label,
                            const std::uint8_t* ikm, size_t n) {
  Bytes v1 = text("HPKE-v1"), l = text(label);
  SecretBytes in;
  in.insert(in.end(), v1.begin(), v1.end());
  in.insert(in.end(), suite.begin(), suite.end());
  in.insert(in.end(), l.begin(), l.end());
  in.insert(in.end(), ikm, ikm + n);
  return hkdf_extract(salt.data(), salt.size(), in.data(), in.size());
}

SecretBytes labeled_expand(const Bytes& suite, const SecretBytes& prk, std::string_view label, const Bytes& info,
                           size_t len) {
  // The output length leads the info as two big-endian bytes, 32 becoming 00 20, so asking for
  // another length changes the whole output rather than truncating it.
  Bytes l2 = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  Bytes v1 = text("HPKE-v1"), l = text(label);
  return hkdf_expand(prk, cat({&l2, &v1, &suite, &l, &info}), len);
}

SecretBytes extract_and_expand(const SecretBytes& dh, const Bytes& kem_context) {
  auto prk = labeled_extract(kKemSuite, {}, "eae_prk", dh.data(), dh.size());
  return labeled_expand(kKemSuite, prk, "shared_secret", kem_context, 32);
}

struct Context {
  SecretBytes key, base_nonce, exporter_secret;
};

// Sender and receiver must pass identical info, since its hash is part of the context behind all
// three outputs; a difference shows up only as a failed open or a different export.
Context key_schedule(const SecretBytes& shared, const Bytes& info) {
  auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", nullptr, 0);
  auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info.data(), info.size());
  Writer ctx;
  ctx.u8(0x00);  // mode base
  ctx.raw(psk_id_hash.data(), psk_id_hash.size());
  ctx.raw(info_hash.data(), info_hash.size());
  Bytes ks = ctx.take();
  // The shared secret goes in as the salt, and the input keying material is the PSK, empty in base
  // mode.
  auto secret = labeled_extract(kHpkeSuite, shared, "secret", nullptr, 0);
  return {labeled_expand(kHpkeSuite, secret, "key", ks, kNk), labeled_expand(kHpkeSuite, secret, "base_nonce", ks, kNn),
          labeled_expand(kHpkeSuite, secret, "exp", ks, kNh)};
}

std::pair<Bytes, SecretBytes> encap(const Bytes& pk_r) {
  auto eph = hpke_generate();
  auto dh = x25519(eph.priv, pk_r);
  auto shared = extract_and_expand(dh, cat({&eph.pub, &pk_r}));
  return {eph.pub, shared};
}

// pk_r must be the public half of sk_r: it is hashed into the KEM context in the same place as in
// encap(), so a wrong one gives another secret even when the Diffie-Hellman result is right.
SecretBytes decap(const Bytes& enc, const SecretBytes& sk_r, const Bytes& pk_r) {
  auto dh = x25519(sk_r, enc);
  return extract_and_expand(dh, cat({&enc, &pk_r}));
}

}  // namespace

HpkeKeyPair hpke_generate() {
  HpkeKeyPair kp{random_secret(32), {}};
  kp.pub = x25519_public(kp.priv);
  return kp;
}

// Deterministic: the same ikm gives the same pair, which lets separate holders of one secret
// arrive at the same key.
HpkeKeyPair hpke_derive_key_pair(const SecretBytes& ikm) {
  auto prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm.data(), ikm.size());
  HpkeKeyPair kp{labeled_expand(kKemSuite, prk, "sk", {}, 32), {}};
  kp.pub = x25519_public(kp.priv);
  return kp;
}

HpkeCiphertext hpke_seal(const Bytes& pub, const Bytes& info, const Bytes& aad, const std::uint8_t* pt, size_t n) {
  auto [enc, shared] = encap(pub);
  auto ctx = key_schedule(shared, info);
  // The base nonce is used unchanged, as it is for sequence number 0. That holds only because each
  // call has its own ephemeral key and encrypts one message; a second message under this context
  // would repeat the nonce.
  return {enc, aead_seal(ctx.key, ctx.base_nonce, aad, pt, n)};
}

SecretBytes hpke_open(const SecretBytes& priv, const Bytes& pub, const Bytes& info, const Bytes& aad,
                      const HpkeCiphertext& ct) {
  auto ctx = key_schedule(decap(ct.kem_output, priv, pub), info);
  return aead_open(ctx.key, ctx.base_nonce, aad, ct.ciphertext);
}

std::pair<Bytes, SecretBytes> hpke_send_export(const Bytes& pub, const Bytes& info, const Bytes& exporter_context,
                                               size_t len) {
  auto [enc, shared] = encap(pub);
  auto ctx = key_schedule(shared, info);
  return {enc, labeled_expand(kHpkeSuite, ctx.exporter_secret, "sec", exporter_context, len)};
}

SecretBytes hpke_receive_export(const SecretBytes& priv, const Bytes& pub, const Bytes& enc, const Bytes& info,
                                const Bytes& exporter_context, size_t len) {
  auto ctx = key_schedule(decap(enc, priv, pub), info);
  return labeled_expand(kHpkeSuite, ctx.exporter_secret, "sec", exporter_context, len);
}

namespace {
Bytes encrypt_context(std::string_view label, const Bytes& context) {
  std::string full = "MLS 1.0 ";
  full += label;
  Writer w;
  w.vec(Bytes(full.begin(), full.end()));
  w.vec(context);
  return w.take();
}
}  // namespace

HpkeCiphertext encrypt_with_label(const Bytes& pub, std::string_view label, const Bytes& context,
                                  const std::uint8_t* pt, size_t n) {
  // The AAD stays empty; label and context are bound through the info, hence through the derived
  // key.
  return hpke_seal(pub, encrypt_context(label, context), {}, pt, n);
}

SecretBytes decrypt_with_label(const SecretBytes& priv, const Bytes& pub, std::string_view label,
                               const Bytes& context, const HpkeCiphertext& ct) {
  return hpke_open(priv, pub, encrypt_context(label, context), {}, ct);
}

}  // namespace kor::mls
