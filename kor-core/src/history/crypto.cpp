/*
 * Makes history keys with their ids, and encrypts both the key and the backup text. All encryption
 * passes through seal and open: wrap_key and unwrap_key use them under a key from wrapping_key,
 * seal_backup and open_backup under the history key itself. The two sides of a pair must build the
 * same associated data with joined, or authentication fails. A key reaches its Stored record
 * through key_id, which computes the id from the key bytes. Failed OpenSSL steps end in an Error
 * and no partial result is returned.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "history/history.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace kor::history {

namespace {

// Fixed texts shared by every device of a deployment: key ids are compared
// across devices, and wraps and backups made on one device open on another.
constexpr std::string_view kKeyIdLabel = "korvale history key id";
constexpr std::string_view kWrapLabel = "korvale wrapped key";
constexpr std::string_view kBackupLabel = "korvale history";
constexpr std::string_view kWrapInfo = "korvale history wrap key v1";
// A change to one of these texts gives other key ids, or leaves existing wraps and backups
// unreadable. This check stops only edits that change a length.
static_assert(kKeyIdLabel.size() == 22 && kWrapLabel.size() == 19 && kBackupLabel.size() == 15 &&
              kWrapInfo.size() == 27);

const char* const kUndecryptable = "the history could not be decrypted";

// Sealing and opening must pass the parts in the same order: label "L" with "u1" and "c2" gives
// "L|u1|c2", which does not match "L|c2|u1".
std::string joined(std::string_view label, std::string_view a, std::string_view b) {
  std::string out(label);
  out += '|';
  out += a;
  out += '|';
  out += b;
  return out;
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// getentropy refuses more than 256 bytes in one call; the callers here ask for 12 and 32.
void random_fill(std::uint8_t* p, std::size_t n) {
  if (::getentropy(p, n) != 0) throw Error("random");
}

}  // namespace

json::OrderedJson HistoryStatus::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["state"] = state;
  j["restored"] = restored;
  j["key_protects"] = key_protects;
  return j;
}

// The id is the SHA-256 of the label followed by the key, so equal keys have equal ids everywhere
// and the id can be compared without showing the key. The key is taken by value and moved into the
// record.
Stored key_id(SecretBytes key) {
  if (key.size() != kKeyBytes) throw Error("history key of " + std::to_string(key.size()) + " bytes");
  std::uint8_t digest[32];
  unsigned int len = 0;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kKeyIdLabel.data(), kKeyIdLabel.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    ossl::last_error();
    throw Error("digest");
  }
  return Stored{hex_encode(digest, sizeof digest), std::move(key)};
}

Stored new_key() {
  SecretBytes key(kKeyBytes);
  random_fill(key.data(), key.size());
  return key_id(std::move(key));
}

// The nonce is drawn here and handed back, not chosen by the caller, because GCM loses its
// protection when a nonce repeats under one key.
Sealed seal(const SecretBytes& key, std::string_view ad, const std::uint8_t* plaintext, std::size_t len) {
  if (key.size() != kKeyBytes) throw Error("encryption");
  Sealed out;
  random_fill(out.nonce.data(), out.nonce.size());
  // GCM does not pad, so the ciphertext is as long as the plaintext plus the 16 tag bytes: a
  // 32-byte key gives 48.
  out.ciphertext.resize(len + kTagBytes);
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int n = 0;
  // The nonce length has to be set after the cipher is chosen and before the nonce is given, hence
  // the two init calls. An update without an output buffer feeds in the associated data.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, key.data(), out.nonce.data()) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, bytes_of(ad), static_cast<int>(ad.size())) == 1;
  // Empty plaintext skips this step, and the result is then the tag alone.
  if (ok && len > 0) ok = EVP_EncryptUpdate(c.get(), out.ciphertext.data(), &n, plaintext, static_cast<int>(len)) == 1;
  // The tag exists only after the final step, which adds no ciphertext of its own in GCM.
  ok = ok && EVP_EncryptFinal_ex(c.get(), out.ciphertext.data() + len, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.ciphertext.data() + len) == 1;
  if (!ok) {
    ossl::last_error();
    throw Error("encryption");
  }
  return out;
}

SecretBytes open(const SecretBytes& key, std::string_view ad, const std::uint8_t* nonce, const std::uint8_t* ciphertext,
                 std::size_t len) {
  // The length is checked before the subtraction below, which would wrap around for input shorter
  // than a tag.
  if (key.size() != kKeyBytes || len < kTagBytes) throw Error(kUndecryptable);
  std::size_t n = len - kTagBytes;
  SecretBytes out(n);
  ossl::CipherCtx c(EVP_CIPHER_CTX_new());
  int got = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &got, bytes_of(ad), static_cast<int>(ad.size())) == 1;
  if (ok && n > 0) ok = EVP_DecryptUpdate(c.get(), out.data(), &got, ciphertext, static_cast<int>(n)) == 1;
  // The tag must be set before the final step, which compares it. The cast is needed because the
  // control call takes a non-const pointer.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<std::uint8_t*>(ciphertext + n)) == 1 &&
       EVP_DecryptFinal_ex(c.get(), out.data() + n, &got) == 1;
  if (!ok) {
    ossl::last_error();
    // The update has already written plaintext when the tag is compared, so the bytes of a failed
    // check are wiped and never reach the caller.
    wipe(out);
    throw Error(kUndecryptable);
  }
  return out;
}

// The same secret and user id give the same key each time, so the wrapping key need not be stored.
// Another user id gives another key from the same secret.
SecretBytes wrapping_key(const SecretBytes& prf, std::string_view user_id) {
  if (prf.size() != 32) throw Error("hmac-secret of " + std::to_string(prf.size()) + " bytes");
  SecretBytes out(kKeyBytes);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The context keeps its own reference to the algorithm. Both free functions accept null, so a
  // failed fetch needs no separate branch.
  EVP_KDF_free(kdf);
  // No mode is named, so HKDF runs its default of extract and then expand.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prf.data()), prf.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(user_id.data()), user_id.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kWrapInfo.data()), kWrapInfo.size()),
      OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    ossl::last_error();
    throw Error("key derivation failed");
  }
  return out;
}

std::string wrap_key(const Stored& key, const SecretBytes& prf, std::string_view user_id,
                     std::string_view credential_id) {
  SecretBytes wk = wrapping_key(prf, user_id);
  Sealed s = seal(wk, joined(kWrapLabel, user_id, credential_id), key.key.data(), key.key.size());
  Bytes raw;
  // For a 32-byte key this is 1 + 12 + 48 = 61 bytes, which become 82 characters of base64 without
  // padding.
  raw.reserve(kWrappedBytes);
  raw.push_back(kWrapVersion);
  raw.insert(raw.end(), s.nonce.begin(), s.nonce.end());
  raw.insert(raw.end(), s.ciphertext.begin(), s.ciphertext.end());
  return base64::encode_url(raw);
}

Stored unwrap_key(std::string_view wrapped, const SecretBytes& prf, std::string_view user_id,
                  std::string_view credential_id) {
  Bytes raw = util::base64url_decode(wrapped);
  // This asks only for a version, a nonce and one more byte, which keeps the offsets below inside
  // the buffer. A body shorter than a tag is refused by open.
  if (raw.size() < 1 + kNonceBytes + 1 || raw[0] != kWrapVersion) throw Error("unknown wrapped history key");
  SecretBytes wk = wrapping_key(prf, user_id);
  SecretBytes key;
  try {
    key = open(wk, joined(kWrapLabel, user_id, credential_id), raw.data() + 1, raw.data() + 1 + kNonceBytes,
               raw.size() - 1 - kNonceBytes);
  } catch (const Error&) {
    // Another secret, user or credential shows only as a failed authentication, so all of them get
    // this message.
    throw Error("this security key does not open the history key");
  }
  // The id is computed from the opened bytes, as the wrap does not carry one; a key of the wrong
  // length is refused here.
  return key_id(std::move(key));
}

Bytes seal_backup(const Stored& key, std::string_view user_id, std::string_view text) {
  Sealed s = seal(key.key, joined(kBackupLabel, user_id, key.id), bytes_of(text), text.size());
  // Sized once and filled in place: magic, nonce, ciphertext.
  Bytes blob(kBackupMagic.size() + s.nonce.size() + s.ciphertext.size());
  auto out = std::copy(kBackupMagic.begin(), kBackupMagic.end(), blob.begin());
  out = std::copy(s.nonce.begin(), s.nonce.end(), out);
  std::copy(s.ciphertext.begin(), s.ciphertext.end(), out);
  return blob;
}

SecretBytes open_backup(const Stored& key, std::string_view user_id, const Bytes& blob) {
  // 16 is the magic (4) plus the nonce (12), so the subtraction below cannot wrap. A blob of 20
  // bytes passes here with 4 bytes left and then fails in open.
  if (blob.size() < 16 || std::memcmp(blob.data(), kBackupMagic.data(), kBackupMagic.size()) != 0)
    throw Error("unknown history backup");
  const std::size_t head = kBackupMagic.size() + kNonceBytes;
  return open(key.key, joined(kBackupLabel, user_id, key.id), blob.data() + kBackupMagic.size(), blob.data() + head,
              blob.size() - head);
}

}  // namespace kor::history
