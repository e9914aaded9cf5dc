/*
 * Builds a certificate request with a newly created device key, parses the PEM back with OpenSSL
 * and compares its version, subject, public key and signature algorithm with what is expected. A
 * second key whose signing throws shows which error text reaches the caller. The last test ties
 * the reported system text to the build architecture and pins the key storage name per platform.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "enroll/csr.hpp"
#include "enroll/platform.hpp"
#include "tpm/devicekey.hpp"
#include "util/error.hpp"

using namespace kor;

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;

// The memory BIO reads pem's own storage without copying it, so pem has to stay alive until the
// read is done. Text that is not a request gives a null Req, which callers must check first.
Req parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* r = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Req(r);
}

// A key whose signing always fails, as a refusing Secure Enclave would.
class RefusingKey : public devicekey::DeviceKey {
 public:
  explicit RefusingKey(Bytes pub) : pub_(std::move(pub)) {}
  std::string debug() const override { return "RefusingKey"; }
  const Bytes& public_key() const override { return pub_; }
  Bytes sign(const std::uint8_t*, size_t) const override { throw Error("signing with the Secure Enclave: denied"); }
  Bytes sign_digest(const std::uint8_t*) const override { throw Error("denied"); }

 private:
  Bytes pub_;
};

}  // namespace

TEST(CertificateRequest, VerifiesWithTheDeviceKeyAndHasTheExpectedShape) {
  auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
  const std::string name = "Zoë's Läptop – 会議室";
  std::string pem = enroll::certificate_request(*key, name);

  // PEM: label, 64-character base64 lines, every line ended by a line feed.
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  // 34 is the 33 characters of the end label plus its line feed; the size test keeps the
  // subtraction from wrapping.
  ASSERT_TRUE(pem.size() > 34 && pem.substr(pem.size() - 34) == "-----END CERTIFICATE REQUEST-----\n");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < pem.size();) {
    size_t nl = pem.find('\n', pos);
    // Text left after the last line feed stops here; otherwise npos + 1 would set pos back to 0
    // and the loop would never end.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(pem.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // The last base64 line may be shorter: with 8 lines in all, indices 1 to 5 need exactly 64
    // characters and index 6 at most 64.
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    }
    EXPECT_LE(lines[i].size(), 64u);
  }

  Req req = parse(pem);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);

  // Signed by the device key: verifies under the request's own public key,
  // which is the device key's point.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);
  unsigned char* spki = nullptr;
  int spki_len = i2d_PUBKEY(pub, &spki);
  ASSERT_GT(spki_len, 65);
  // The encoded key ends with the uncompressed point: one form byte and two 32-byte coordinates,
  // 65 bytes in all.
  Bytes tail(spki + spki_len - 65, spki + spki_len);
  OPENSSL_free(spki);
  EXPECT_EQ(tail, key->public_key());

  // Subject: exactly one entry, commonName as a UTF8String, bytes unchanged.
  X509_NAME* subj = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(subj), 1);
  X509_NAME_ENTRY* e = X509_NAME_get_entry(subj, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
  ASN1_STRING* cn = X509_NAME_ENTRY_get_data(e);
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)), name);

  // No attributes, ecdsa-with-SHA256 without parameters.
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req.get(), nullptr, &alg);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_ecdsa_with_SHA256);
  // V_ASN1_UNDEF means the parameters are absent, which differs from an explicit NULL.
  EXPECT_EQ(ptype, V_ASN1_UNDEF);

  // The attribute set is present and empty in the DER: [0] with length 0
  // right after the subject public key info.
  unsigned char* der = nullptr;
  int der_len = i2d_X509_REQ(req.get(), &der);
  ASSERT_GT(der_len, 0);
  std::string d(reinterpret_cast<char*>(der), der_len);
  OPENSSL_free(der);
  std::string spki_and_attrs = std::string(reinterpret_cast<const char*>(key->public_key().data()), 65) + "\xA0\x00";
  EXPECT_NE(d.find(spki_and_attrs), std::string::npos);
}

TEST(CertificateRequest, ASigningRefusalHidesTheKeyText) {
  auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
  // Keeps a real public key so that signing is the step that fails.
  RefusingKey refusing(key->public_key());
  try {
    enroll::certificate_request(refusing, "laptop");
    FAIL();
  } catch (const Error& e) {
    // Exact equality: neither of the key's own messages may appear in the full text.
    EXPECT_EQ(e.full(), "signing the certificate request");
  }
}

TEST(Platform, NamesThisSystemAndItsKeyStorage) {
  std::string os = enroll::platform_os();
  std::string arch = enroll::build_arch();
#ifdef __APPLE__
  EXPECT_EQ(os.rfind("macOS ", 0), 0u);
  EXPECT_EQ(enroll::key_storage_name(), "secure-enclave");
#else
  EXPECT_EQ(os.rfind("Linux ", 0), 0u) << os;
  EXPECT_EQ(enroll::key_storage_name(), "file");
#endif
  // Also protects the next line: with equal sizes the unsigned subtraction would wrap and substr
  // would throw. For "Linux 6 x86_64" it gives 14 - 6 - 1 = 7, the index of the last space.
  ASSERT_GT(os.size(), arch.size());
  EXPECT_EQ(os.substr(os.size() - arch.size() - 1), " " + arch);
}
