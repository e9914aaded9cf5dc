/*
 * Encrypts secrets to a folder's P-256 key and opens them again. Sealing agrees a throwaway key
 * pair with the recipient's public point, derives an AES key from the result and encrypts under a
 * random nonce; opening takes the throwaway point from the blob, repeats the agreement with the
 * private key and checks the tag before giving out plaintext. Sealer and Opener run the same steps
 * but keep the agreed AES key between calls. The path-based functions find the key in the file's
 * folder, so a sealed file and its key file must stay together.
 */
#include "tpm/sealed.hpp"

#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::devicekey {

namespace fs = std::filesystem;

namespace {

// Written at the front of each blob and also authenticated as additional data, so sealing and
// opening must feed the same four bytes to the cipher.
const std::uint8_t kMagic[4] = {'K', 'V', 'S', '1'};
// Fixed for every file and every build.
const char kSalt[] = "korvale-sealed-v1!";
// The terminating zero is not part of the salt. Another salt derives other AES keys, and files
// sealed before the change would no longer open.
static_assert(sizeof(kSalt) - 1 == 18);

// Held only while a key is created; loading an existing key file does not wait for it.
std::mutex g_create_mutex;

}  // namespace

#ifdef __APPLE__
const char kUndecryptable[] = "the file cannot be decrypted on this Mac";
#else
const char kUndecryptable[] = "the file cannot be decrypted with the secrets key of its folder";
#endif

std::shared_ptr<SecureEnclaveKey> secrets_key(const fs::path& path) {
  fs::path dir = path.parent_path();
  // A bare name such as "token" has an empty parent, so its key file is "./secrets.se".
  if (dir.empty()) dir = ".";
  fs::path key_file = dir / "secrets.se";
  auto blob = fsx::read_file_if_exists(key_file);
  if (blob) return SecureEnclaveKey::load(SeKeyKind::Agreement, to_bytes(*blob));

  // Serialise creation within the process, and let the first rename win
  // across processes: link() refuses to replace an existing file.
  std::lock_guard lock(g_create_mutex);
  // Looked up again under the lock: another thread may have created the key between the first read
  // and this point.
  blob = fsx::read_file_if_exists(key_file);
  if (blob) return SecureEnclaveKey::load(SeKeyKind::Agreement, to_bytes(*blob));
  auto key = SecureEnclaveKey::create(SeKeyKind::Agreement);
  fsx::remove_stale_tmp_siblings(key_file);
  fs::path tmp = fsx::unique_tmp_sibling(key_file);
  const Bytes& b = key->blob();
  fsx::write_atomic(tmp, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 0600,
                    fsx::unique_tmp_sibling(key_file));
  // The blob is complete under its temporary name before the link gives it the final one, so a
  // reader of the key file never meets a partly written key.
  if (::link(tmp.c_str(), key_file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // Another process was first. The key created here is dropped for the stored one, because files
    // sealed to a key that is not on disk could not be opened later.
    if (err == EEXIST) {
      auto other = fsx::read_file(key_file);
      return SecureEnclaveKey::load(SeKeyKind::Agreement, to_bytes(other));
    }
    throw Error("writing " + fsx::display(key_file), Error(std::strerror(err)));
  }
  ::unlink(tmp.c_str());
  return key;
}

// Both callers here pass the ephemeral public point as `info`, which ties the AES key to that
// point as well as to the shared secret. Sealing and opening must pass identical bytes or they
// derive different keys.
SecretBytes sealing_key(const std::uint8_t* shared, size_t shared_len, const std::uint8_t* info, size_t info_len) {
  SecretBytes out(32);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once; freeing null
  // is harmless.
  EVP_KDF_free(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(shared), shared_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt), sizeof(kSalt) - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info), info_len),
      OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) throw Error("key derivation failed");
  return out;
}

namespace {

// The ephemeral private key is left out on purpose of the result: it is freed when agree_with
// returns, and only the public point and the derived key go on.
struct Agreement {
  Bytes eph_pub;  // 65 bytes
  SecretBytes key;
};

// A fresh ephemeral P-256 key agreed with the recipient: its public point
// and the AES key of the files sealed with it.
Agreement agree_with(const Bytes& recipient_public) {
  ossl::Pkey eph(EVP_EC_gen("P-256"));
  if (!eph) throw Error("random");
  Agreement a;
  a.eph_pub.resize(65);
  size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_PUB_KEY, a.eph_pub.data(), a.eph_pub.size(),
                                      &pub_len) != 1 ||
      pub_len != 65)
    throw Error("ephemeral key");

  SecretBytes shared(32);
  {
    // The length is tested first so that the index is valid and the fixed 65 passed below stays
    // inside the buffer; 0x04 marks an uncompressed point.
    if (recipient_public.size() != 65 || recipient_public[0] != 0x04) throw Error("invalid recipient key");
    ossl::Pkey peer;
    {
      EVP_PKEY* raw = nullptr;
      ossl::PkeyCtx fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(recipient_public.data()),
                                            65),
          OSSL_PARAM_construct_end()};
      if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
          EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        ossl::last_error();
        throw Error("invalid recipient key");
      }
      peer.reset(raw);
    }
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, eph.get(), nullptr));
    // Goes in as the buffer's capacity and comes back as the secret's length, which for P-256 is
    // 32, the X coordinate of the shared point.
    size_t slen = shared.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &slen) != 1 || slen != 32) {
      ossl::last_error();
      throw Error("invalid recipient key");
    }
  }
  a.key = sealing_key(shared.data(), shared.size(), a.eph_pub.data(), a.eph_pub.size());
  return a;
}

// Offsets: magic at 0, point at 4, nonce at 69, ciphertext at 81, tag at 81 + len. Ten bytes of
// plaintext give 107 bytes with the tag at 91 to 106.
Bytes seal_with(const Bytes& eph_pub, const SecretBytes& key, const std::uint8_t* plaintext, size_t len) {
  Bytes out(kSealedOverhead + len);
  std::memcpy(out.data(), kMagic, 4);
  std::memcpy(out.data() + 4, eph_pub.data(), 65);
  std::uint8_t* nonce = out.data() + 69;
  // Drawn for each call because a Sealer reuses its key, and GCM loses its protection when a nonce
  // repeats under one key.
  if (::getentropy(nonce, 12) != 0) throw Error("random");

  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  std::uint8_t* ct = out.data() + 81;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded. The
  // update with a null output adds the magic as authenticated data without encrypting it.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, kMagic, 4) == 1;
  // Empty plaintext skips this step and still gets a tag, so the result is exactly kSealedOverhead
  // bytes.
  if (ok && len > 0) ok = EVP_EncryptUpdate(c.get(), ct, &n, plaintext, static_cast<int>(len)) == 1;
  // GCM adds no padding, so the final call writes nothing at ct + len; the tag can be fetched only
  // after it.
  ok = ok && EVP_EncryptFinal_ex(c.get(), ct + len, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, ct + len) == 1;
  if (!ok) {
    ossl::last_error();
    throw Error("encryption failed");
  }
  return out;
}

}  // namespace

Bytes seal(const Bytes& recipient_public, const std::uint8_t* plaintext, size_t len) {
  Agreement a = agree_with(recipient_public);
  return seal_with(a.eph_pub, a.key, plaintext, len);
}

Sealer::Sealer(Bytes recipient_public) : recipient_(std::move(recipient_public)) { agree(); }

// Needs mu_ held, except in the constructor, where no other thread can have the object yet.
// agree_with throws before a member changes, so after a failure the old count stands and the next
// seal tries again.
void Sealer::agree() {
  Agreement a = agree_with(recipient_);
  eph_pub_ = std::move(a.eph_pub);
  key_ = std::move(a.key);
  uses_ = 0;
}

Bytes Sealer::seal(const std::uint8_t* plaintext, size_t len) {
  std::lock_guard lock(mu_);
  // The lock covers the encryption too, so the point and key cannot be swapped halfway. With
  // kMaxUses at 1,048,576, call 1,048,577 is the first to agree anew.
  if (uses_ >= kMaxUses) agree();
  ++uses_;
  return seal_with(eph_pub_, key_, plaintext, len);
}

namespace {

// The AES-GCM part of opening: `sealed` is at least kSealedOverhead bytes.
SecretBytes decrypt_with(const SecretBytes& aes, const Bytes& sealed) {
  // Cannot wrap, given the minimum size that Opener::open checks: 107 bytes give n = 10 and a tag
  // at offset 91.
  size_t n = sealed.size() - kSealedOverhead;
  const std::uint8_t* nonce = sealed.data() + 69;
  const std::uint8_t* ct = sealed.data() + 81;
  const std::uint8_t* tag = sealed.data() + 81 + n;
  SecretBytes out(n);
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, aes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, kMagic, 4) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(c.get(), out.data(), &len, ct, static_cast<int>(n)) == 1;
  // Until the final call has compared the tag, the bytes in `out` are unverified; they are
  // returned only when it succeeds.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
       EVP_DecryptFinal_ex(c.get(), out.data() + n, &len) == 1;
  if (!ok) {
    ossl::last_error();
    throw Error(kUndecryptable);
  }
  return out;
}

}  // namespace

SecretBytes open_with(const SecureEnclaveKey& key, const Bytes& sealed) { return Opener(key).open(sealed); }

SecretBytes Opener::open(const Bytes& sealed) {
  if (sealed.size() < kSealedOverhead || std::memcmp(sealed.data(), kMagic, 4) != 0)
    throw Error("not a sealed file");
  Bytes eph(sealed.begin() + 4, sealed.begin() + 69);
  // Before the first call eph_pub_ is empty and so differs from any 65-byte point, which forces an
  // agreement.
  if (eph != eph_pub_) {
    SecretBytes shared = key_.agree(eph);
    aes_ = sealing_key(shared.data(), shared.size(), eph.data(), eph.size());
    // Set last: if the agreement or derivation throws, eph_pub_ and aes_ still belong together.
    eph_pub_ = std::move(eph);
  }
  return decrypt_with(aes_, sealed);
}

void write_sealed(const fs::path& path, const std::uint8_t* plaintext, size_t len) {
  Bytes sealed = seal(secrets_key(path)->public_key(), plaintext, len);
  fsx::replace_file(path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), 0600);
}

// The sealer's recipient must be the secrets key of this path's folder, since open_sealed looks
// for the key there.
void write_sealed(Sealer& sealer, const fs::path& path, const std::uint8_t* plaintext, size_t len) {
  Bytes sealed = sealer.seal(plaintext, len);
  fsx::replace_file(path, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), 0600);
}

SecretBytes open_sealed(const fs::path& path) {
  // Read outside the try block, so a read error keeps its own text and a missing file fails before
  // secrets_key could create a key.
  std::string raw = fsx::read_file(path);
  Bytes content(raw.begin(), raw.end());
  kor::wipe(raw);
  try {
    auto key = secrets_key(path);
    return open_with(*key, content);
  } catch (const Error& e) {
    throw e.context("decrypting " + fsx::display(path));
  }
}

}  // namespace kor::devicekey
