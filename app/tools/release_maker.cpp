/*
 * Turns a bundle folder into an update archive and a signed description of it. The work runs as a
 * chain: the plist is edited in a scratch copy, the copy is sealed, its files are zipped, the
 * archive is hashed, and the description carrying that hash and size is signed. Each step consumes
 * the bytes of the one before, so the order must stay. Two keys are used, one for the bundle and
 * one for the description.
 */
#include "release_maker.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bundle_manifest.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/ossl.hpp"
#include "zip_writer.hpp"

namespace kor::release {

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
}

// Replaces the text of the first string element after the key, and returns the plist unchanged
// when the key or element is not found. The value goes in as is, so it must already be valid XML
// text.
std::string set_plist_string(const std::string& plist, const std::string& key, const std::string& value) {
  std::string out = plist;
  size_t at = out.find("<key>" + key + "</key>");
  if (at == std::string::npos) return out;
  size_t open = out.find("<string>", at);
  size_t close = open == std::string::npos ? open : out.find("</string>", open);
  if (close == std::string::npos) return out;
  // 8 is the length of the opening tag. In "<string>0.1</string>" with open at 0, close is 11, so
  // 3 characters from position 8 are replaced.
  out.replace(open + 8, close - open - 8, value);
  return out;
}

}  // namespace

std::string description_text(const ReleaseOptions& o, const std::string& file, const std::string& sha256,
                             std::uint64_t size) {
  // The signature covers these exact bytes, so changing the order or spelling of a line changes
  // what is signed. Each field takes one line, so values must not contain line breaks.
  std::string t = "format=1\nproduct=korvale\nchannel=stable\npublished=" + o.published + "\nseverity=" + o.severity +
                  "\nclient_mac_version=" + o.version + "\nclient_mac_file=" + file + "\nclient_mac_sha256=" + sha256 +
                  "\nclient_mac_size=" + std::to_string(size) + "\n";
  if (!o.notes.empty()) t += "notes=" + o.notes + "\n";
  return t;
}

nlohmann::json signed_answer(const std::string& text, const std::string& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw std::runtime_error("unreadable release-signing key");
  ossl::MdCtx md(EVP_MD_CTX_new());
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    throw std::runtime_error("signing the release failed");
  // The text travels as base64 of the very bytes that were signed, so a receiver can check the
  // signature before parsing them.
  return {{"release", base64::encode_std(Bytes(text.begin(), text.end()))}, {"signature", base64::encode_std(sig)}};
}

MadeRelease make_release(const fs::path& bundle, const ReleaseOptions& o, const fs::path& work) {
  fs::path copy = work / "Korvale.app";
  // A copy left by an earlier run would make the recursive copy below fail on existing files, as
  // no overwrite option is given.
  fs::remove_all(copy);
  fs::create_directories(work);
  fs::copy(bundle, copy, fs::copy_options::recursive);
  fs::path plist = copy / "Contents/Info.plist";
  std::string text = read_all(plist);
  text = set_plist_string(text, "CFBundleShortVersionString", o.version);
  text = set_plist_string(text, "CFBundleVersion", o.version);
  if (!o.identifier.empty()) text = set_plist_string(text, "CFBundleIdentifier", o.identifier);
  write_all(plist, text);
  // Must follow the plist edits, because the seal includes the hash of Info.plist, and precede the
  // packing, which reads the new CodeResources.
  bundlesig::sign(copy, o.bundle_private_pem);

  std::vector<zipw::ZipEntry> entries;
  // The seal lists every other file of the copy, but only these four are packed. A file added to
  // the bundle must be added here too, or the unpacked bundle fails verification.
  for (const char* rel : {"Contents/Info.plist", "Contents/MacOS/korvale", "Contents/Resources/Korvale.icns",
                          bundlesig::kResourcesPath})
    entries.push_back({std::string("Korvale.app/") + rel, read_all(copy / rel), true});
  MadeRelease r;
  r.version = o.version;
  r.file = "korvale-" + o.version + ".zip";
  r.archive = zipw::make_zip(entries);
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(r.archive.data(), r.archive.size(), md, &len, EVP_sha256(), nullptr);
  r.description = description_text(o, r.file, hex_encode(md, len), r.archive.size());
  r.answer = signed_answer(r.description, o.release_private_pem);
  return r;
}

}  // namespace kor::release
