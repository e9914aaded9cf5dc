/*
 * Seals a bundle folder by hashing its files into a sorted text list and signing that list with
 * Ed25519. Signing and verifying build the list with the same function, so both work on identical
 * bytes. Signing stores the list followed by a signature line. Verifying rebuilds the list from
 * disk, requires the stored text to begin with it, then checks the signature over it. Helpers
 * report failure by throwing, which verifying turns into its reason text.
 */
#include "bundle_manifest.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kor::bundlesig {

namespace fs = std::filesystem;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Pkey load_key(const std::string& pem, bool is_private) {
  // The BIO reads straight from pem without copying it, so pem must outlive the BIO.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                           : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (!k || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    // Freeing a null key does nothing, so this serves both a failed parse and a key of another
    // type.
    EVP_PKEY_free(k);
    throw std::runtime_error("not an Ed25519 key");
  }
  return Pkey(k);
}

std::string b64(const unsigned char* d, size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 64 input bytes need 4 *
  // 22 + 1 = 89, and the resize then keeps 88.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

std::string manifest(const fs::path& bundle) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
    // The status of the entry itself, without following links, so a link to a folder is rejected
    // below instead of being skipped as a folder.
    auto st = it->symlink_status();
    if (fs::is_directory(st)) continue;
    std::string rel = fs::relative(it->path(), bundle).generic_string();
    if (!fs::is_regular_file(st)) throw std::runtime_error("not a regular file: " + rel);
    // The list cannot contain the hash of the file that stores it; skipping it also gives the same
    // list before and after signing.
    if (rel == kResourcesPath) continue;
    // Each entry takes one line, so a line break in a name could pass for another entry.
    if (rel.find('\n') != std::string::npos) throw std::runtime_error("file name with a line break");
    files.push_back(rel);
  }
  // Directory iteration has no fixed order; without sorting, the same files could give different
  // lists.
  std::sort(files.begin(), files.end());
  std::string out = "korvale-code-resources 1\n";
  for (const auto& f : files) out += sha256_hex(read_all(bundle / f)) + "  " + f + "\n";
  return out;
}

void sign(const fs::path& bundle, const std::string& private_pem) {
  Pkey key = load_key(private_pem, true);
  std::string list = manifest(bundle);
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument is null and the whole list goes through
  // one call.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
    throw std::runtime_error("signing failed");
  fs::create_directories(bundle / "Contents/_CodeSignature");
  std::ofstream out(bundle / kResourcesPath, std::ios::binary | std::ios::trunc);
  out << list << "signature " << b64(sig, sig_len) << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write CodeResources");
}

std::string verify(const fs::path& bundle, const std::string& public_pem) {
  try {
    Pkey key = load_key(public_pem, false);
    if (!fs::is_regular_file(fs::symlink_status(bundle / kResourcesPath))) return "code object is not signed at all";
    std::string stored = read_all(bundle / kResourcesPath);
    std::string list = manifest(bundle);
    // Equal length is refused too, since no signature line would follow; past this check tail has
    // at least one character.
    if (stored.size() <= list.size() || stored.compare(0, list.size(), list) != 0)
      return "a sealed resource is missing or invalid";
    std::string tail = stored.substr(list.size());
    const std::string prefix = "signature ";
    // A tail of just the prefix ends in a space and fails here, so the length subtraction below
    // cannot wrap.
    if (tail.compare(0, prefix.size(), prefix) != 0 || tail.back() != '\n') return "invalid signature (code or signature have been modified)";
    std::string text = tail.substr(prefix.size(), tail.size() - prefix.size() - 1);
    if (text.size() != 88) return "invalid signature (code or signature have been modified)";
    // 88 base64 characters decode to 88 / 4 * 3 = 66 bytes. EVP_DecodeBlock counts the padding as
    // zero bytes, so only the first 64 are the signature.
    unsigned char sig[66];
    int n = EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n != 66) return "invalid signature (code or signature have been modified)";
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(md.get(), sig, 64, reinterpret_cast<const unsigned char*>(list.data()), list.size()) != 1)
      return "invalid signature (code or signature have been modified)";
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace kor::bundlesig
