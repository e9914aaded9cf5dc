/*
 * Builds a PKCS#10 request with OpenSSL but leaves the signing to the device key object. The
 * subject, public key and signature algorithm are set first, then the request information is
 * encoded and passed to key.sign(). The signature is attached afterwards and the whole is written
 * as PEM. Nothing in the request information may change once it has been encoded, or the signature
 * would no longer match.
 */
#include "enroll/csr.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::enroll {

namespace {

using Req = std::unique_ptr<X509_REQ, ossl::Deleter<X509_REQ, X509_REQ_free>>;
using Name = std::unique_ptr<X509_NAME, ossl::Deleter<X509_NAME, X509_NAME_free>>;
using Algor = std::unique_ptr<X509_ALGOR, ossl::Deleter<X509_ALGOR, X509_ALGOR_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, ossl::Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;

// Uses the given words alone when OpenSSL has no error text.
[[noreturn]] void fail(const char* what) {
  std::string why = ossl::last_error();
  throw Error("building the certificate request", Error(why.empty() ? std::string(what) : std::string(what) + ": " + why));
}

// Accepts only an uncompressed point: 0x04, then 32 bytes each of x and y, 65 in all. The builder
// keeps a pointer to the point until the parameters are made, so point must outlive that step.
ossl::Pkey p256_public(const Bytes& point) {
  if (point.size() != 65 || point[0] != 0x04) throw Error("building the certificate request", Error("not a P-256 public key"));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    fail("public key parameters");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    fail("public key");
  return ossl::Pkey(raw);
}

}  // namespace

std::string certificate_request(const devicekey::DeviceKey& key, std::string_view common_name) {
  Req req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) fail("request");

  // Subject: one RDN, commonName as a UTF8String whatever the letters are.
  Name name(X509_NAME_new());
  // The request takes a copy of the name, so name still frees its own. Position -1 with set 0
  // appends the entry as a new RDN.
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name.get()) != 1)
    fail("subject");

  ossl::Pkey pub = p256_public(key.public_key());
  if (X509_REQ_set_pubkey(req.get(), pub.get()) != 1) fail("public key");
  // The attribute set stays present and empty: no extension request.

  Algor alg(X509_ALGOR_new());
  // V_ASN1_UNDEF leaves the parameters out altogether, as ECDSA with SHA-256 requires, where an
  // explicit NULL would be wrong.
  if (!alg || X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr) != 1)
    fail("signature algorithm");
  // The algorithm must be in place before the request information is encoded
  // for signing (it is not part of it, but keeps the object consistent).
  if (X509_REQ_set1_signature_algo(req.get(), alg.get()) != 1) fail("signature algorithm");

  unsigned char* tbs = nullptr;
  // Encodes afresh and allocates the buffer, which is copied into info and then freed with
  // OPENSSL_free.
  int tbs_len = i2d_re_X509_REQ_tbs(req.get(), &tbs);
  if (tbs_len <= 0) fail("request information");
  Bytes info(tbs, tbs + tbs_len);
  OPENSSL_free(tbs);

  Bytes sig;
  try {
    // Gets the full encoded information, not a digest. The result goes into the request unchanged,
    // so it has to be a DER-encoded ECDSA signature.
    sig = key.sign(info);
  } catch (const std::exception&) {
    throw Error("signing the certificate request");
  }

  BitString bits(ASN1_BIT_STRING_new());
  if (!bits || ASN1_BIT_STRING_set(bits.get(), sig.data(), static_cast<int>(sig.size())) != 1) fail("signature");
  // A whole number of bytes: no unused bits in the last one.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  // Without this flag OpenSSL drops trailing zero bits when encoding: a signature ending in 0x40
  // would be written with 6 unused bits.
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  // The request takes ownership of the bit string, hence release().
  X509_REQ_set0_signature(req.get(), bits.release());

  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) fail("PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  // data points into the memory BIO and has no terminating zero, so the text is copied by length
  // before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kor::enroll
