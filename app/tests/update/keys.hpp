// Ed25519 key pairs made in the test, and signing with them.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/ossl.hpp"

namespace kor::test {

struct TestKey {
  ossl::Pkey key;

  // A null k makes EVP_PKEY_keygen allocate the pair itself; key then takes ownership, so it is
  // freed with this object.
  TestKey() {
    EVP_PKEY* k = nullptr;
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &k);
    key.reset(k);
  }
  std::string public_pem() const {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The bytes still belong to bio, so they are copied out before it is freed on return.
    return std::string(data, static_cast<size_t>(n));
  }
  Bytes sign(const std::string& msg) const {
    ossl::MdCtx md(EVP_MD_CTX_new());
    Bytes sig(64);
    size_t len = sig.size();
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    // Ed25519 signs the whole message in one call and takes no separate digest, hence the null
    // digest above; its signatures are 64 bytes long.
    EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }
};

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace kor::test
