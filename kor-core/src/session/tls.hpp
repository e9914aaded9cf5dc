// Server-certificate verifiers, the client identity and the external signing
// key handed to OpenSSL by the HTTPS clients (http.hpp).
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "session/http.hpp"
#include "tpm/devicekey.hpp"
#include "util/ossl.hpp"

namespace kor::session {

using X509Store = std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE, X509_STORE_free>>;

// The lowest OpenSSL security level a server chain is checked at, whatever
// the connection's own (level 2: RSA and DH keys of 2048 bits and more, no
// SHA-1 signatures).
inline constexpr int kMinSecurityLevel = 2;

// The standard web-PKI check over a store of trust anchors: a chain from the
// end-entity certificate through the intermediates as sent to an anchor
// (which need not be self-signed), valid now, valid for the name (subject
// alternative names only, never the common name), and allowing TLS server
// authentication when it names extended key usages. Every key and signature
// of the chain must meet the security level (at least kMinSecurityLevel).
// The end-entity certificate must not be a CA, and an EC key must be allowed
// to sign when the certificate restricts its key usage. No revocation check.
class WebPkiVerifier {
 public:
  // Errors: the TLS library's text when the store cannot take the certificate.
  explicit WebPkiVerifier(const std::vector<ossl::X509Ptr>& anchors);
  std::string debug() const { return "WebPkiVerifier"; }
  // nullopt when accepted, else the library's certificate error text or
  // "the server certificate is a CA certificate" or "the server
  // certificate's key usage does not allow signing".
  std::optional<std::string> verify(X509* end_entity, const std::vector<X509*>& intermediates,
                                    const ServerName& name, std::time_t now, int security_level) const;

 private:
  X509Store store_;
};

class ServerCertVerifier {
 public:
  virtual ~ServerCertVerifier() = default;
  virtual std::string debug() const = 0;
  // Accepts (nullopt) or refuses with a text. `tls_name` is the name the TLS
  // layer connected to; the verifiers check their own name instead.
  // `security_level` is the connection's OpenSSL security level.
  virtual std::optional<std::string> verify_server_cert(X509* end_entity, const std::vector<X509*>& intermediates,
                                                        std::string_view tls_name, std::time_t now,
                                                        int security_level) const = 0;
};

class GatewayVerifier final : public ServerCertVerifier {
 public:
  GatewayVerifier(std::shared_ptr<const WebPkiVerifier> inner, ServerName name)
      : inner_(std::move(inner)), name_(std::move(name)) {}
  std::string debug() const override;
  std::optional<std::string> verify_server_cert(X509* end_entity, const std::vector<X509*>& intermediates,
                                                std::string_view tls_name, std::time_t now,
                                                int security_level) const override;

 private:
  std::shared_ptr<const WebPkiVerifier> inner_;
  ServerName name_;
};

class PinnedVerifier final : public ServerCertVerifier {
 public:
  // `fingerprint` is lower-cased here.
  PinnedVerifier(std::string fingerprint, ServerName name);
  std::string debug() const override;
  std::optional<std::string> verify_server_cert(X509* end_entity, const std::vector<X509*>& intermediates,
                                                std::string_view tls_name, std::time_t now,
                                                int security_level) const override;

 private:
  std::string fingerprint_;
  ServerName name_;
};

class AnyCertificate final : public ServerCertVerifier {
 public:
  std::string debug() const override { return "AnyCertificate"; }
  std::optional<std::string> verify_server_cert(X509*, const std::vector<X509*>&, std::string_view, std::time_t,
                                                int) const override {
    return std::nullopt;
  }
};

// The signing key handed to OpenSSL: a P-256 public key whose signatures are
// made by the DeviceKey. OpenSSL never sees a private key.
class TlsKey {
 public:
  explicit TlsKey(devicekey::DeviceKeyRef key);
  std::string debug() const;
  // The scheme this key signs with: ecdsa_secp256r1_sha256.
  static constexpr std::uint16_t kScheme = 0x0403;
  // True when the offered schemes include kScheme.
  static bool choose_scheme(const std::vector<std::uint16_t>& offered);
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  devicekey::DeviceKeyRef key_;
  ossl::Pkey pkey_;
};

// The client certificate of the API clients: the device certificate alone,
// presented only when the server offers ecdsa_secp256r1_sha256.
class ClientIdentity {
 public:
  ClientIdentity(ossl::X509Ptr cert, std::shared_ptr<const TlsKey> key)
      : cert_(std::move(cert)), key_(std::move(key)) {}
  std::string debug() const;
  // Called when the server asks for a certificate; returns false when the
  // certificate could not be installed.
  bool resolve(SSL* ssl) const;

 private:
  ossl::X509Ptr cert_;
  std::shared_ptr<const TlsKey> key_;
};

// What one HTTPS client hands to OpenSSL for each connection.
class TlsConfig {
 public:
  TlsConfig(std::shared_ptr<const ServerCertVerifier> verifier, std::shared_ptr<const ClientIdentity> identity)
      : verifier_(std::move(verifier)), identity_(std::move(identity)) {}
  // Installs the verifier and the client identity into a new SSL_CTX.
  bool apply(SSL_CTX* ctx) const;
  const ServerCertVerifier& verifier() const { return *verifier_; }

 private:
  std::shared_ptr<const ServerCertVerifier> verifier_;
  std::shared_ptr<const ClientIdentity> identity_;
};

// The text of the last refusal by a verifier or of a failed signature on
// this thread's handshake; the HTTP client reports it among the causes.
class TlsNote {
 public:
  TlsNote();
  ~TlsNote();
  TlsNote(const TlsNote&) = delete;
  TlsNote& operator=(const TlsNote&) = delete;
  const std::string& text() const { return text_; }
  static void record(std::string text);

 private:
  std::string text_;
  TlsNote* previous_;
};

// Certificates of the first "CERTIFICATE" block of a PEM text.
// Errors: the TLS library's error text.
ossl::X509Ptr x509_from_der(const Bytes& der);

}  // namespace kor::session
