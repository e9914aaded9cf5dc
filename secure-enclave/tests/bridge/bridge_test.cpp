/*
 * Exercises the bridge through its C interface and compares its results with OpenSSL used
 * directly. make supplies a fresh key as a blob and public point, and public_pkey turns such a
 * point into an OpenSSL key, so signatures and shared secrets are checked without the bridge's own
 * code. The other tests pin down the result codes, reported lengths and error text at small
 * capacities.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "kor_secure_enclave.h"

namespace {

struct Key {
  std::vector<uint8_t> blob;
  uint8_t pub[65];
};

// Uses EXPECT because ASSERT needs a void function; after a failure the test therefore goes on
// with whatever was returned.
Key make(int32_t kind) {
  Key k;
  k.blob.resize(4096);
  intptr_t len = 0;
  uint8_t err[512] = {0};
  EXPECT_EQ(kor_se_create(kind, k.blob.data(), 4096, &len, k.pub, err, sizeof err), 0) << err;
  // Cuts the buffer to the reported length, since restoring a blob refuses trailing bytes.
  k.blob.resize(static_cast<size_t>(len));
  return k;
}

// The caller owns the result and must free it; it stays null if the import fails.
EVP_PKEY* public_pkey(const uint8_t* point) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), 65),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(Bridge, CreateWithNoRoomReportsTheNeededLength) {
  intptr_t len = 0;
  uint8_t pub[65];
  uint8_t err[128];
  // Filled with a nonzero byte so that the string comparison below also proves the terminating
  // zero was written.
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(kor_se_create(0, nullptr, 0, &len, pub, err, sizeof err), 2);
  EXPECT_GT(len, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(err)), "key buffer too small (" + std::to_string(len) + " bytes)");
}

TEST(Bridge, ErrorTextRespectsTheCapacity) {
  uint8_t pub[65];
  uint8_t err[8];
  std::memset(err, 'x', sizeof err);
  // Three bytes are shorter than the 5-byte header, so each call fails with code 1 and the same
  // text.
  uint8_t junk[3] = {1, 2, 3};
  EXPECT_EQ(kor_se_public(0, junk, 3, pub, err, 0), 1);
  EXPECT_EQ(err[0], 'x');  // capacity 0: untouched
  EXPECT_EQ(kor_se_public(0, junk, 3, pub, err, 1), 1);
  EXPECT_EQ(err[0], 0);
  EXPECT_EQ(err[1], 'x');
  // Seven characters and the zero fill all 8 bytes, leaving "the key".
  EXPECT_EQ(kor_se_public(0, junk, 3, pub, err, 8), 1);
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(err)), 7u);  // cut to capacity - 1
}

TEST(Bridge, SignatureBufferTooSmall) {
  Key k = make(0);
  uint8_t sig[8];
  intptr_t sig_len = 0;
  uint8_t err[64] = {0};
  EXPECT_EQ(kor_se_sign(k.blob.data(), static_cast<intptr_t>(k.blob.size()), reinterpret_cast<const uint8_t*>("m"),
                        1, sig, sizeof sig, &sig_len, err, sizeof err),
            2);
  EXPECT_STREQ(reinterpret_cast<char*>(err), "signature buffer too small");
  // The true length is reported although nothing fitted; 72 is the longest DER form for P-256.
  EXPECT_GT(sig_len, 8);
  EXPECT_LE(sig_len, 72);
}

TEST(Bridge, SignaturesVerifyWithPlainOpenSsl) {
  Key k = make(0);
  uint8_t pub[65];
  uint8_t err[64] = {0};
  ASSERT_EQ(kor_se_public(0, k.blob.data(), static_cast<intptr_t>(k.blob.size()), pub, err, sizeof err), 0);
  // The point derived from the blob must equal the one handed out at creation.
  EXPECT_EQ(std::memcmp(pub, k.pub, 65), 0);
  const char msg[] = "korvale self-test";
  uint8_t sig[80];
  intptr_t sig_len = 0;
  ASSERT_EQ(kor_se_sign(k.blob.data(), static_cast<intptr_t>(k.blob.size()), reinterpret_cast<const uint8_t*>(msg),
                        17, sig, sizeof sig, &sig_len, err, sizeof err),
            0);
  EVP_PKEY* pk = public_pkey(k.pub);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pk), 1);
  EXPECT_EQ(EVP_DigestVerify(md, sig, static_cast<size_t>(sig_len), reinterpret_cast<const uint8_t*>(msg), 17), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
}

// Each side combines its own private key with the other's public point, so both must reach the
// same 32 bytes.
TEST(Bridge, AgreementEqualsPlainEcdh) {
  Key k = make(1);
  EVP_PKEY* eph = EVP_EC_gen("P-256");
  uint8_t eph_pub[65];
  size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_PUB_KEY, eph_pub, 65, &n), 1);
  EVP_PKEY* peer = public_pkey(k.pub);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(eph, nullptr);
  uint8_t plain[32];
  size_t plain_len = sizeof plain;
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, plain, &plain_len), 1);
  uint8_t secret[32];
  uint8_t err[64] = {0};
  ASSERT_EQ(kor_se_agree(k.blob.data(), static_cast<intptr_t>(k.blob.size()), eph_pub, secret, err, sizeof err), 0);
  EXPECT_EQ(std::memcmp(secret, plain, 32), 0);
  // Byte 64 is the last of Y, so X stays the same while Y changes by one; the bridge must refuse
  // the point with code 1 before deriving.
  eph_pub[64] ^= 1;  // off the curve
  EXPECT_EQ(kor_se_agree(k.blob.data(), static_cast<intptr_t>(k.blob.size()), eph_pub, secret, err, sizeof err), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(eph);
}
