/*
 * Derives a secret shared with the security key by P-256 ECDH, then encrypts, decrypts and
 * authenticates data with it. key_agreement draws a private scalar and key_agreement_with turns it
 * into the shared secret and the public key to send. The protocol number stored with the secret
 * decides its layout, and the other functions must be given the same number. Protocol 2 keeps an
 * HMAC key and an AES key side by side; any other number is handled as protocol 1, with one key
 * for both uses.
 */
#include "ctap2/pin.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tpm/devicekey.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::ctap2::pin {

namespace {

using Group = std::unique_ptr<EC_GROUP, ossl::Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, ossl::Deleter<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, ossl::Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, ossl::Deleter<BN_CTX, BN_CTX_free>>;

// Callers chain OpenSSL calls with &&, so the first failure stops the chain and its error text is
// still the latest.
void check(bool ok) {
  if (!ok) throw Error("crypto: " + ossl::last_error());
}

// HKDF-SHA-256 with a salt of 32 zero bytes. Different info strings give independent keys from the
// same z.
void hkdf(const SecretBytes& z, const char* info, std::uint8_t out[32]) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::uint8_t salt[32] = {0};
  std::size_t n = 32;
  check(ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt, sizeof salt) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), z.data(), static_cast<int>(z.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info),
                                    static_cast<int>(std::strlen(info))) > 0 &&
        EVP_PKEY_derive(ctx.get(), out, &n) > 0 && n == 32);
}

// Padding is off, so len has to be a multiple of 16, which both callers check. The output is as
// long as the input; the extra 16 bytes are only working room for OpenSSL.
Bytes aes_cbc(bool enc, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* data, std::size_t len) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(len + 16);
  int n1 = 0, n2 = 0;
  check(ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, enc ? 1 : 0) > 0 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n1, data, static_cast<int>(len)) > 0 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) > 0);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

// The scalar has to be between 1 and the group order minus 1. Zero would give the point at
// infinity, which has no affine coordinates, and end in an error.
PinKeyAgreement key_agreement_with(int protocol, const cbor::Value& peer, const std::uint8_t scalar[32]) {
  const cbor::Value* x = peer.get(-2);
  const cbor::Value* y = peer.get(-3);
  if (!x || !y || !x->is_bytes() || !y->is_bytes()) throw Error("key agreement: not an EC2 key");
  if (x->as_bytes().size() != 32 || y->as_bytes().size() != 32) throw Error("key agreement: not a P-256 key");

  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnCtx bctx(BN_CTX_new());
  check(group && bctx);
  Bn bx(BN_bin2bn(x->as_bytes().data(), 32, nullptr)), by(BN_bin2bn(y->as_bytes().data(), 32, nullptr));
  Point q(EC_POINT_new(group.get()));
  check(bx && by && q);
  // Must come before the multiplication: a point off the curve would lie outside the P-256 group,
  // and the result could give away bits of the scalar.
  if (EC_POINT_set_affine_coordinates(group.get(), q.get(), bx.get(), by.get(), bctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), q.get(), bctx.get()) != 1)
    throw Error("key agreement: point not on the curve");

  Bn d(BN_bin2bn(scalar, 32, nullptr));
  Point shared(EC_POINT_new(group.get())), pub(EC_POINT_new(group.get()));
  Bn zx(BN_new()), px(BN_new()), py(BN_new());
  check(d && shared && pub && zx && px && py);
  // EC_POINT_mul takes a factor for the generator and then a point with its own factor. The first
  // call therefore computes d times the peer's point, the second d times the generator.
  check(EC_POINT_mul(group.get(), shared.get(), nullptr, q.get(), d.get(), bctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group.get(), shared.get(), zx.get(), nullptr, bctx.get()) == 1 &&
        EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, bctx.get()) == 1 &&
        EC_POINT_get_affine_coordinates(group.get(), pub.get(), px.get(), py.get(), bctx.get()) == 1);
  SecretBytes z(32);
  // Pads on the left to 32 bytes. An x with a leading zero byte would otherwise come out as 31
  // bytes and give a different secret from the key's.
  check(BN_bn2binpad(zx.get(), z.data(), 32) == 32);
  Bytes pxb(32), pyb(32);
  check(BN_bn2binpad(px.get(), pxb.data(), 32) == 32 && BN_bn2binpad(py.get(), pyb.data(), 32) == 32);

  PinKeyAgreement a;
  a.protocol = protocol;
  if (protocol == 2) {
    // Bytes 0 to 31 are the HMAC key and 32 to 63 the AES key; encrypt, decrypt and authenticate
    // rely on these offsets.
    a.shared_secret.resize(64);
    hkdf(z, "CTAP2 HMAC key", a.shared_secret.data());
    hkdf(z, "CTAP2 AES key", a.shared_secret.data() + 32);
  } else {
    a.shared_secret.resize(32);
    SHA256(z.data(), z.size(), a.shared_secret.data());
  }
  a.platform_key = cbor::Value::map();
  // COSE labels: 1 is the key type (2, EC2), 3 the algorithm, -1 the curve (1, P-256), -2 and -3
  // the coordinates.
  a.platform_key.add(1, 2);
  a.platform_key.add(3, -25);
  a.platform_key.add(-1, 1);
  a.platform_key.add(-2, std::move(pxb));
  a.platform_key.add(-3, std::move(pyb));
  return a;
}

PinKeyAgreement key_agreement(int protocol, const cbor::Value& peer) {
  static const std::uint8_t order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  SecretBytes d(32);
  // Draws again instead of reducing modulo the order, which keeps the scalar uniform. About one
  // draw in 2^32 is rejected.
  for (;;) {
    tpm::random_bytes(d.data(), d.size());
    bool zero = true;
    for (auto b : d) zero = zero && b == 0;
    // Big-endian comparison with the group order.
    bool below = std::lexicographical_compare(d.begin(), d.end(), order, order + 32);
    if (!zero && below) break;
  }
  return key_agreement_with(protocol, peer, d.data());
}

// Protocol 2 puts a fresh random IV in front, so 64 bytes become 80. Protocol 1 uses a zero IV and
// keeps the length.
Bytes encrypt(const PinKeyAgreement& a, const std::uint8_t* data, std::size_t len) {
  if (len % 16 != 0) throw Error("plaintext is not a whole number of blocks");
  if (a.protocol == 2) {
    Bytes out(16);
    tpm::random_bytes(out.data(), 16);
    Bytes ct = aes_cbc(true, a.shared_secret.data() + 32, out.data(), data, len);
    out.insert(out.end(), ct.begin(), ct.end());
    return out;
  }
  std::uint8_t iv[16] = {0};
  return aes_cbc(true, a.shared_secret.data(), iv, data, len);
}

SecretBytes decrypt(const PinKeyAgreement& a, const Bytes& data) {
  const std::uint8_t* key = a.shared_secret.data();
  std::uint8_t zero_iv[16] = {0};
  const std::uint8_t* iv = zero_iv;
  const std::uint8_t* ct = data.data();
  std::size_t len = data.size();
  if (a.protocol == 2) {
    // The first 16 bytes are the IV that encrypt put there. Exactly 16 bytes pass and leave an
    // empty ciphertext.
    if (data.size() < 16) throw Error("ciphertext too short");
    iv = data.data();
    ct += 16;
    len -= 16;
    key = a.shared_secret.data() + 32;
  }
  if (len % 16 != 0) throw Error("ciphertext is not a whole number of blocks");
  Bytes plain = aes_cbc(false, key, iv, ct, len);
  SecretBytes out(plain.begin(), plain.end());
  // The intermediate buffer is an ordinary Bytes, so its plaintext is cleared by hand once copied.
  wipe(plain);
  return out;
}

Bytes authenticate(int protocol, const SecretBytes& key, const std::uint8_t* msg, std::size_t len) {
  // For protocol 2 the cap selects the HMAC half of a 64-byte shared secret and leaves a 32-byte
  // token whole, so both can be passed as key.
  std::size_t klen = protocol == 2 ? std::min<std::size_t>(key.size(), 32) : key.size();
  std::uint8_t mac[32];
  unsigned int n = 0;
  check(HMAC(EVP_sha256(), key.data(), static_cast<int>(klen), msg, len, mac, &n) != nullptr && n == 32);
  // Protocol 1 sends only the first 16 bytes of the HMAC; protocol 2 sends all 32.
  return Bytes(mac, mac + (protocol == 2 ? 32 : 16));
}

}  // namespace kor::ctap2::pin
