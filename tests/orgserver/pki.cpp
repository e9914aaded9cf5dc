/*
 * Makes keys and X.509 certificates in memory with OpenSSL and converts them to and from PEM and
 * DER. Certificates come from issue(), which fills one in from a CertSpec and signs it as its last
 * step; issue_for_point() first wraps a bare public point in a key and then calls it. The
 * Authority methods call it with a CA spec: a root passes no issuer and so signs itself, an
 * intermediate is signed by the authority it is called on. Errors caught here go through fail(),
 * which throws with OpenSSL's last error appended.
 */
#include "pki.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "util/error.hpp"

namespace kor::testpki {

namespace {
[[noreturn]] void fail(const std::string& what) { throw Error(what + ": " + ossl::last_error()); }

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid" are worked out from, so the
  // subject's public key must be set before the call. A self-signed certificate stands in as its
  // own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after those
  // already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer is lent by the BIO and the data has no terminating zero, so the text is copied by
  // length while the BIO is alive.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}
}  // namespace

ossl::Pkey make_p256() {
  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

ossl::Pkey make_rsa(unsigned bits) {
  ossl::Pkey key(EVP_RSA_gen(bits));
  if (!key) fail("RSA key generation");
  return key;
}

Bytes public_point(EVP_PKEY* key) {
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
  // A key with a longer encoding does not fit and ends in fail().
  Bytes out(65);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1)
    fail("public key");
  out.resize(len);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("key PEM");
  return bio_text(bio.get());
}

Bytes key_pkcs8_der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) fail("key DER");
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free. The info is freed before the length check so that the failing path releases
  // it too.
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) fail("key DER");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

ossl::Pkey key_from_pem(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("reading key PEM");
  return key;
}

ossl::X509Ptr issue(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  ossl::X509Ptr cert(X509_new());
  // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER puts a zero byte before an integer whose top bit is set. Clearing the bit (0xff becomes
  // 0x7f) keeps the serial within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both ends are offsets from the current time, so a negative not_after gives a certificate that
  // has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // The subject must be complete by now, because a self-signed certificate takes it as its issuer
  // name.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  add_ext(cert.get(), issuer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  std::string key_usage = !spec.key_usage.empty() ? spec.key_usage
                          : spec.is_ca            ? "critical,keyCertSign,cRLSign"
                                                  : "critical,digitalSignature";
  add_ext(cert.get(), issuer, NID_key_usage, key_usage);
  add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), issuer, NID_authority_key_identifier, "keyid");
  switch (spec.usage) {
    case Usage::None: break;
    case Usage::ServerAuth: add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth"); break;
    case Usage::ClientAuth: add_ext(cert.get(), issuer, NID_ext_key_usage, "clientAuth"); break;
    case Usage::CodeSigning: add_ext(cert.get(), issuer, NID_ext_key_usage, "codeSigning"); break;
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(cert.get(), issuer, NID_subject_alt_name, san);
  // The signature covers everything set above, so nothing may change after it. X509_sign returns
  // the signature's size, hence the test for a positive value.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) <= 0) fail("signing certificate");
  return cert;
}

// The key built here has only its public half and cannot sign, so an issuer_key is required.
ossl::X509Ptr issue_for_point(const CertSpec& spec, const Bytes& point, X509* issuer, EVP_PKEY* issuer_key) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    fail("public point");
  ossl::Pkey pub(raw);
  return issue(spec, pub.get(), issuer, issuer_key);
}

std::string cert_pem(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("certificate PEM");
  return bio_text(bio.get());
}

Bytes cert_der(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) fail("certificate DER");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

ossl::X509Ptr cert_from_pem(const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("reading certificate PEM");
  return cert;
}

std::string fingerprint(X509* cert) {
  Bytes der = cert_der(cert);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return hex_encode(digest, sizeof digest);
}

// Shares the same certificate by raising its reference count; a change made through one pointer
// shows through the other.
ossl::X509Ptr copy(X509* cert) {
  X509_up_ref(cert);
  return ossl::X509Ptr(cert);
}

Authority Authority::make_root(const std::string& name) {
  Authority a;
  a.key = make_p256();
  CertSpec spec;
  spec.common_name = name;
  spec.is_ca = true;
  spec.not_after = 3650L * 24 * 3600;
  // Qualified because inside Authority the plain name finds the member issue(), which signs with
  // the authority's own certificate.
  a.cert = testpki::issue(spec, a.key.get(), nullptr, nullptr);
  return a;
}

Authority Authority::make_intermediate(const std::string& name) const {
  Authority a;
  a.key = make_p256();
  CertSpec spec;
  spec.common_name = name;
  spec.is_ca = true;
  spec.not_after = 3650L * 24 * 3600;
  a.cert = issue(spec, a.key.get());
  return a;
}

}  // namespace kor::testpki
