#include <gtest/gtest.h>

#include <functional>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "tpm/devicekey.hpp"
#include "util/error.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

using namespace kor;
using namespace kor::devicekey;

namespace {

// PKCS#8 DER of a P-256 key: the private scalar of one key and, unless
// `matching`, the public point of another.
Bytes pkcs8_key(bool matching) {
  EVP_PKEY* a = EVP_EC_gen("P-256");
  EVP_PKEY* b = EVP_EC_gen("P-256");
  BIGNUM* d = nullptr;
  std::uint8_t point[65];
  size_t point_len = 0;
  EXPECT_EQ(EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(matching ? a : b, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &point_len),
            1);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, point_len);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* mixed = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params), 1);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(mixed);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(mixed);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(d);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

// A blob of the software Secure Enclave around a PKCS#8 key.
Bytes se_blob(SeKeyKind kind, const Bytes& pkcs8) {
  Bytes blob = {'K', 'S', 'E', '1', static_cast<std::uint8_t>(kind)};
  blob.insert(blob.end(), pkcs8.begin(), pkcs8.end());
  return blob;
}

}  // namespace

TEST(DeviceKey, AStoredPublicPointMustBelongToThePrivateKey) {
  for (bool matching : {true, false}) {
    Bytes der = pkcs8_key(matching);
    ASSERT_FALSE(der.empty());
    struct Case {
      const char* name;
      std::function<std::shared_ptr<const DeviceKey>()> load;
    };
    const Case cases[] = {
        {"PKCS#8", [&] { return SoftwareKey::from_pkcs8(der.data(), der.size()); }},
        {"signing blob", [&] { return SecureEnclaveKey::load(SeKeyKind::Signing, se_blob(SeKeyKind::Signing, der)); }},
        {"agreement blob",
         [&] { return SecureEnclaveKey::load(SeKeyKind::Agreement, se_blob(SeKeyKind::Agreement, der)); }},
    };
    for (const auto& c : cases) {
      if (matching) {
        EXPECT_NO_THROW(c.load()) << c.name;
      } else {
        EXPECT_THROW(c.load(), Error) << c.name;
      }
    }
  }
}

TEST(DeviceKey, SecureEnclaveKeysSignAndReload) {
  auto key = SecureEnclaveKey::create(SeKeyKind::Signing);
  EXPECT_EQ(key->debug(), "SecureEnclaveKey(SeKey(Signing))");
  auto again = SecureEnclaveKey::load(SeKeyKind::Signing, key->blob());
  EXPECT_EQ(again->public_key(), key->public_key());
  Bytes msg = to_bytes("hello");
  EXPECT_TRUE(verify_p256(key->public_key(), msg.data(), msg.size(), again->sign(msg)));
  std::uint8_t digest[32];
  SHA256(msg.data(), msg.size(), digest);
  EXPECT_TRUE(verify_p256(key->public_key(), msg.data(), msg.size(), key->sign_digest(digest)));
  EXPECT_FALSE(verify_p256(key->public_key(), msg.data(), msg.size() - 1, key->sign(msg)));
}

TEST(DeviceKey, KindsAndPeerFormsAreChecked) {
  auto signing = SecureEnclaveKey::create(SeKeyKind::Signing);
  auto agreement = SecureEnclaveKey::create(SeKeyKind::Agreement);
  EXPECT_EQ(error_of([&] { agreement->sign(to_bytes("x")); }), "not a signing key");
  EXPECT_EQ(error_of([&] { signing->agree(agreement->public_key()); }), "not a key-agreement key");
  Bytes compressed = agreement->public_key();
  compressed[0] = 0x02;
  EXPECT_EQ(error_of([&] { agreement->agree(compressed); }), "invalid public key");
  Bytes off_curve = agreement->public_key();
  off_curve[64] ^= 1;
  EXPECT_EQ(error_of([&] { agreement->agree(off_curve); }).rfind(std::string("key agreement in ") + kKeyKeeper + ": ", 0), 0u);
  EXPECT_EQ(error_of([&] { SecureEnclaveKey::load(SeKeyKind::Signing, to_bytes("damaged")); })
                .rfind(std::string("loading a key of ") + kKeyKeeper + ": ", 0),
            0u);
}

TEST(DeviceKey, SoftwareKeyFromPkcs8) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  ASSERT_NE(raw, nullptr);
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(raw);
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  auto key = SoftwareKey::from_pkcs8(der, static_cast<size_t>(len));
  EXPECT_EQ(key->debug(), "SoftwareKey");
  Bytes msg = to_bytes("tls");
  EXPECT_TRUE(verify_p256(key->public_key(), msg.data(), msg.size(), key->sign(msg)));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(raw);
  Bytes junk = to_bytes("not a key");
  EXPECT_THROW(SoftwareKey::from_pkcs8(junk.data(), junk.size()), Error);
}

TEST(DeviceKey, PemDecodeTable) {
  struct Case {
    std::string text;
    std::string want;  // hex of the bytes, or "error: ..." text
  };
  const Case cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", "010203"},
      {"junk\r\n-----BEGIN CERTIFICATE-----\r\nAQ\r\nID\r\n-----END CERTIFICATE-----\r\n", "010203"},
      {"-----BEGIN PRIVATE KEY-----\nAQ==\n-----END PRIVATE KEY-----\n"
       "-----BEGIN CERTIFICATE-----\nAgI=\n-----END CERTIFICATE-----\n",
       "0202"},
      {"-----BEGIN CERTIFICATE-----\nAQ=\n-----END CERTIFICATE-----", "error: Invalid padding"},
      {"-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\nAQID\n", "error: unterminated CERTIFICATE in PEM"},
      {"nothing here", "error: no CERTIFICATE in PEM"},
      {"\xff\xfe", "error: PEM is not text: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      got = hex_encode(pem_decode(c.text, "CERTIFICATE"));
    } catch (const Error& e) {
      got = "error: " + e.full();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(DeviceKey, RandomIdIsSixteenLowerHexDigits) {
  std::string a = tpm::random_id(), b = tpm::random_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(DeviceKey, SelfTestPasses) {
  testing::internal::CaptureStdout();
  int rc = se_selftest();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0) << out;
  // This build's keys are software keys: the presence line says so.
  EXPECT_NE(out.find("OK   Secure Enclave present: no: this computer has no Secure Enclave; the keys are software "
                     "keys kept in files readable only by you\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("present: yes"), std::string::npos) << out;
  EXPECT_NE(out.find("OK   secrets key: seal and open: 109 bytes sealed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SECURE ENCLAVE SELF-TEST: OK\n"), std::string::npos);
}
