// EC_KEY_METHOD is the one way in OpenSSL 3 to put an external signer behind
// an EVP_PKEY without writing a provider; it is deprecated API, hence:
#define OPENSSL_SUPPRESS_DEPRECATED

#include "session/tls.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "util/error.hpp"

namespace kor::session {

namespace {

// The innermost live TlsNote of this thread, or null outside any. OpenSSL calls the callbacks
// below through C signatures that carry no message text, so they leave their reason here for
// whoever holds the note.
thread_local TlsNote* current_note = nullptr;

using EcKey = std::unique_ptr<EC_KEY, ossl::Deleter<EC_KEY, EC_KEY_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// ---- the external signer ----

int device_key_index() {
  // The static is initialised once, even with several threads, so the slot that the TlsKey
  // constructor fills is the slot device_sign reads.
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Signs a SHA-256 digest with the DeviceKey stored in the EC_KEY.
bool device_sign(const unsigned char* dgst, int dlen, EC_KEY* ec, Bytes& out) {
  // The slot is empty for an EC_KEY that did not come from the TlsKey constructor; the null check
  // turns that into a failed signature.
  auto* key = static_cast<const devicekey::DeviceKey*>(EC_KEY_get_ex_data(ec, device_key_index()));
  if (key == nullptr) {
    TlsNote::record("no device key");
    return false;
  }
  // sign_digest reads exactly 32 bytes and is given no length, so a 20-byte or 48-byte digest must
  // stop here.
  if (dlen != 32) {
    TlsNote::record("the device key signs only SHA-256 digests");
    return false;
  }
  // The callers are C code in OpenSSL, which an exception must not unwind through. Both handlers
  // turn it into a note and a false result.
  try {
    out = key->sign_digest(dgst);
    return true;
  } catch (const Error& e) {
    TlsNote::record(e.full());
  } catch (const std::exception& e) {
    TlsNote::record(e.what());
  }
  return false;
}

// OpenSSL calls this for a DER signature; it returns 1 for success and 0 for failure.
int ec_sign(int /*type*/, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
            const BIGNUM* /*kinv*/, const BIGNUM* /*r*/, EC_KEY* ec) {
  Bytes der;
  if (!device_sign(dgst, dlen, ec, der)) return 0;
  // The caller provides ECDSA_size bytes at sig, which is 72 for P-256: two integers of at most 2
  // + 33 bytes and a 2-byte header. A longer result would overrun that buffer.
  if (der.size() > static_cast<size_t>(ECDSA_size(ec))) {
    TlsNote::record("the device key's signature is too long");
    return 0;
  }
  std::memcpy(sig, der.data(), der.size());
  *siglen = static_cast<unsigned int>(der.size());
  return 1;
}

// The same signature for callers that want r and s apart. The returned object belongs to the
// caller; null means that signing failed or the bytes did not parse as DER.
ECDSA_SIG* ec_sign_sig(const unsigned char* dgst, int dlen, const BIGNUM* /*kinv*/, const BIGNUM* /*r*/, EC_KEY* ec) {
  Bytes der;
  if (!device_sign(dgst, dlen, ec, der)) return nullptr;
  const unsigned char* p = der.data();
  return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
}

// Normally precomputes the nonce values kinv and r. The device key makes its own signature whole,
// so there is nothing to prepare, and both sign functions ignore those arguments.
int ec_sign_setup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) { return 1; }

// One method table shared by every TlsKey and kept until the process ends, because each EC_KEY
// refers to it. It starts as a copy of OpenSSL's own table, so work on the public point still runs
// in the library and signing alone is redirected.
const EC_KEY_METHOD* device_key_method() {
  static EC_KEY_METHOD* method = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
    EC_KEY_METHOD_set_sign(m, ec_sign, ec_sign_setup, ec_sign_sig);
    return m;
  }();
  return method;
}

// ---- certificate checks ----

std::string verify_error_text(int code) { return X509_verify_cert_error_string(code); }

// What the chain check leaves open about the server's own certificate: an
// authority may not serve as a TLS server, and an EC key whose certificate
// limits its usage must be allowed to sign the handshake (no TLS version this
// client speaks uses an EC key otherwise).
std::optional<std::string> check_end_entity(X509* cert) {
  // A certificate without a key usage extension lacks EXFLAG_KUSAGE and passes the last test. An
  // EC certificate limited to key agreement has the flag but not the digitalSignature bit, and is
  // refused.
  std::uint32_t flags = X509_get_extension_flags(cert);
  if (flags & EXFLAG_CA) return "the server certificate is a CA certificate";
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return "the server certificate has no usable key";
  if ((flags & EXFLAG_KUSAGE) && EVP_PKEY_is_a(key, "EC") && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
    return "the server certificate's key usage does not allow signing";
  return std::nullopt;
}

// Goes through unsigned char because tolower is undefined for negative values, which a plain char
// above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// ---- TlsNote ----

TlsNote::TlsNote() : previous_(current_note) { current_note = this; }
// Puts the enclosing note back. Notes must therefore be destroyed on the thread that made them, in
// reverse order, as local variables are.
TlsNote::~TlsNote() { current_note = previous_; }

// The first non-empty text wins, so the root cause is not replaced by later failures that follow
// from it. Without a live note the text is dropped.
void TlsNote::record(std::string text) {
  if (current_note != nullptr && current_note->text_.empty()) current_note->text_ = std::move(text);
}

ossl::X509Ptr x509_from_der(const Bytes& der) {
  // d2i_X509 moves p past what it parsed. Requiring p to reach the end refuses a valid certificate
  // followed by extra bytes; OpenSSL reports no error for that case, hence the fallback text.
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) {
    std::string why = ossl::last_error();
    throw Error(why.empty() ? "invalid certificate" : why);
  }
  return cert;
}

// ---- WebPkiVerifier ----

WebPkiVerifier::WebPkiVerifier(const std::vector<ossl::X509Ptr>& anchors) : store_(X509_STORE_new()) {
  if (!store_) throw Error(ossl::last_error());
  for (const auto& a : anchors) {
    // The store takes its own reference, so the caller may destroy the anchors once the
    // constructor returns. With no anchors, the store is valid but no chain can verify.
    if (X509_STORE_add_cert(store_.get(), a.get()) != 1) throw Error(ossl::last_error());
  }
}

std::optional<std::string> WebPkiVerifier::verify(X509* end_entity, const std::vector<X509*>& intermediates,
                                                  const ServerName& name, std::time_t now, int security_level) const {
  // Frees the stack alone. The certificates in it are borrowed from the caller and must not be
  // released here.
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!chain || !ctx) return "out of memory";
  for (X509* c : intermediates) sk_X509_push(chain.get(), c);
  // The parameters set below belong to this context, so one store can serve many checks with
  // different names, times and levels.
  if (X509_STORE_CTX_init(ctx.get(), store_.get(), end_entity, chain.get()) != 1) return ossl::last_error();
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Anchors are trusted as they are, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity is judged at the caller's time, not by a clock read inside OpenSSL.
  X509_VERIFY_PARAM_set_time(param, now);
  // Key sizes and signature digests as the connection itself would demand.
  X509_VERIFY_PARAM_set_auth_level(param, std::max(security_level, kMinSecurityLevel));
  // Refuses a leaf whose extended key usages leave out server authentication.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is compared with the IP entries of the certificate and a host name with the DNS
  // entries, so the wrong branch would refuse a good certificate.
  int ok = name.is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, name.text.c_str(), name.text.size());
  if (ok != 1) return "invalid server name " + name.text;
  // The reason is kept in the context. The thread's error queue is emptied because leftover
  // entries could make a later SSL call on this thread look failed.
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return verify_error_text(err);
  }
  return check_end_entity(end_entity);
}

// ---- the three verifiers ----

std::string GatewayVerifier::debug() const {
  return "GatewayVerifier { inner: " + inner_->debug() + ", name: \"" + name_.text + "\" }";
}

// Checks the name given at construction and ignores the one the TLS layer connected to, so a
// connection made under another name still has to present the expected certificate.
std::optional<std::string> GatewayVerifier::verify_server_cert(X509* end_entity,
                                                               const std::vector<X509*>& intermediates,
                                                               std::string_view /*tls_name*/, std::time_t now,
                                                               int security_level) const {
  return inner_->verify(end_entity, intermediates, name_, now, security_level);
}

PinnedVerifier::PinnedVerifier(std::string fingerprint, ServerName name)
    : fingerprint_(lower(std::move(fingerprint))), name_(std::move(name)) {}

std::string PinnedVerifier::debug() const {
  return "PinnedVerifier { fingerprint: \"" + fingerprint_ + "\", name: \"" + name_.text + "\" }";
}

// Trusts a CA that the server itself sends, but only when its SHA-256 fingerprint matches the
// pinned one; that CA then becomes the sole anchor of a normal chain check.
std::optional<std::string> PinnedVerifier::verify_server_cert(X509* end_entity,
                                                              const std::vector<X509*>& intermediates,
                                                              std::string_view /*tls_name*/, std::time_t now,
                                                              int security_level) const {
  if (intermediates.empty()) return "no CA in the server chain";
  // The CA must be the last certificate sent. For a server sending leaf, A, B, the intermediates
  // are A and B: B is compared with the fingerprint and A stays in rest.
  X509* ca = intermediates.back();
  // With a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(ca, &der);
  if (len <= 0) return ossl::last_error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  if (hex_encode(digest, sizeof digest) != fingerprint_) return "the server CA does not match the enrollment link";
  std::vector<ossl::X509Ptr> anchors;
  // The vector's pointer frees one reference on return, while ca is only borrowed from the
  // handshake; the extra reference balances that.
  X509_up_ref(ca);
  anchors.emplace_back(ca);
  std::optional<WebPkiVerifier> inner;
  // Failures are returned as refusal texts here, since the caller runs inside an OpenSSL callback.
  try {
    inner.emplace(anchors);
  } catch (const Error& e) {
    return e.full();
  }
  std::vector<X509*> rest(intermediates.begin(), intermediates.end() - 1);
  return inner->verify(end_entity, rest, name_, now, security_level);
}

// ---- TlsKey and ClientIdentity ----

TlsKey::TlsKey(devicekey::DeviceKeyRef key) : key_(std::move(key)) {
  // Holds the curve and the public point but no private scalar; signing works only through the
  // method and the DeviceKey pointer attached below.
  EcKey ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!ec) throw Error(ossl::last_error());
  if (EC_KEY_set_method(ec.get(), device_key_method()) != 1) throw Error(ossl::last_error());
  const Bytes& pub = key_->public_key();
  if (EC_KEY_oct2key(ec.get(), pub.data(), pub.size(), nullptr) != 1)
    throw Error("invalid device public key", Error(ossl::last_error()));
  // The key outlives the EC_KEY: this object holds both.
  EC_KEY_set_ex_data(ec.get(), device_key_index(), const_cast<devicekey::DeviceKey*>(key_.get()));
  pkey_.reset(EVP_PKEY_new());
  if (!pkey_ || EVP_PKEY_assign_EC_KEY(pkey_.get(), ec.get()) != 1) throw Error(ossl::last_error());
  // After a successful assign the EVP_PKEY owns the EC_KEY, so freeing it here as well would be a
  // double free. Until then a throw lets the smart pointer clean up.
  ec.release();
}

std::string TlsKey::debug() const { return "TlsKey(" + key_->debug() + ")"; }

bool TlsKey::choose_scheme(const std::vector<std::uint16_t>& offered) {
  return std::find(offered.begin(), offered.end(), kScheme) != offered.end();
}

std::string ClientIdentity::debug() const { return "ClientIdentity(" + key_->debug() + ")"; }

bool ClientIdentity::resolve(SSL* ssl) const {
  std::vector<std::uint16_t> offered;
  // Index -1 asks only for the number of schemes the server listed. With none, offered stays empty
  // and the handshake goes on without a certificate.
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    // Rebuilds the two-byte TLS code: hash 4 (SHA-256) and signature 3 (ECDSA) give 4 << 8 | 3 =
    // 0x0403, which is kScheme.
    offered.push_back(static_cast<std::uint16_t>(rhash << 8 | rsig));
  }
  if (!TlsKey::choose_scheme(offered)) return true;  // no certificate is sent
  // The certificate goes in first so that OpenSSL can compare the key with it and fail on a
  // mismatch.
  if (SSL_use_certificate(ssl, cert_.get()) != 1 || SSL_use_PrivateKey(ssl, key_->pkey()) != 1) {
    TlsNote::record("installing the device certificate: " + ossl::last_error());
    return false;
  }
  return true;
}

// ---- TlsConfig ----

namespace {

// Replaces OpenSSL's own chain check: returns 1 to accept, or 0 after noting the reason.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  auto* config = static_cast<const TlsConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  std::vector<X509*> intermediates;
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    // The list sent by the server starts with the leaf. Left in, a server sending only its leaf
    // would have it taken for the CA by PinnedVerifier, instead of getting "no CA in the server
    // chain".
    if (i == 0 && c == leaf) continue;
    intermediates.push_back(c);
  }
  if (leaf == nullptr) {
    TlsNote::record("the server sent no certificate");
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  int level = ssl != nullptr ? SSL_get_security_level(ssl) : kMinSecurityLevel;
  auto refusal =
      config->verifier().verify_server_cert(leaf, intermediates, sni ? sni : "", std::time(nullptr), level);
  if (!refusal) return 1;
  TlsNote::record(*refusal);
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Returning 0 aborts the handshake; 1 continues it, also when resolve chose to send no
// certificate.
int cert_callback(SSL* ssl, void* arg) {
  return static_cast<const ClientIdentity*>(arg)->resolve(ssl) ? 1 : 0;
}

}  // namespace

bool TlsConfig::apply(SSL_CTX* ctx) const {
  // Without SSL_VERIFY_PEER a client handshake would continue even after verify_callback refused.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps the bare pointer, so this TlsConfig must outlive the context and every
  // connection made from it. The same holds for the identity below.
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<TlsConfig*>(this));
  if (identity_) {
    SSL_CTX_set_cert_cb(ctx, cert_callback, const_cast<ClientIdentity*>(identity_.get()));
    // The device key signs with ecdsa_secp256r1_sha256 only.
    if (SSL_CTX_set1_client_sigalgs_list(ctx, "ECDSA+SHA256") != 1) return false;
  }
  return true;
}

}  // namespace kor::session
