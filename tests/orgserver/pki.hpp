// A small certificate authority for the tests: P-256 keys and X.509
// certificates made with OpenSSL, with the knobs the TLS tests turn (names,
// validity, extended key usage, CA or not).
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/ossl.hpp"

namespace kor::testpki {

ossl::Pkey make_p256();
ossl::Pkey make_rsa(unsigned bits);
// The key's 65-byte uncompressed public point.
Bytes public_point(EVP_PKEY* key);
// PKCS#8 PEM ("PRIVATE KEY") and DER of a private key.
std::string key_pem(EVP_PKEY* key);
Bytes key_pkcs8_der(EVP_PKEY* key);
ossl::Pkey key_from_pem(const std::string& pem);

enum class Usage { None, ServerAuth, ClientAuth, CodeSigning };

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  Usage usage = Usage::None;
  // The key usage extension in OpenSSL's configuration form (e.g.
  // "critical,keyAgreement") in place of the default for `is_ca`.
  std::string key_usage;
  // Validity relative to now, in seconds.
  long not_before = -3600;
  long not_after = 30L * 24 * 3600;
};

// Issues a certificate for `subject_key`, signed by `issuer` with
// `issuer_key`; self-signed when `issuer` is null.
ossl::X509Ptr issue(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key);
// Issues a certificate for a bare 65-byte P-256 public point.
ossl::X509Ptr issue_for_point(const CertSpec& spec, const Bytes& point, X509* issuer, EVP_PKEY* issuer_key);

std::string cert_pem(X509* cert);
Bytes cert_der(X509* cert);
ossl::X509Ptr cert_from_pem(const std::string& pem);
// Lower-case hexadecimal SHA-256 of the DER.
std::string fingerprint(X509* cert);
ossl::X509Ptr copy(X509* cert);

// An authority with its key.
struct Authority {
  ossl::X509Ptr cert;
  ossl::Pkey key;
  static Authority make_root(const std::string& name);
  Authority make_intermediate(const std::string& name) const;
  ossl::X509Ptr issue(const CertSpec& spec, EVP_PKEY* subject_key) const {
    return testpki::issue(spec, subject_key, cert.get(), key.get());
  }
};

}  // namespace kor::testpki
