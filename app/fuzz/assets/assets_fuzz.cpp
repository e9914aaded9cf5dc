// Page requests to the embedded front end: the first line of the input is
// the requested URL, the rest the requesting page's origin. Whatever is
// asked, the answer is one of the table's own files (a page with its policy)
// or "asset not found".
#include <brotli/encode.h>

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "bridge/assets.hpp"
#include "state/config.hpp"

using namespace kor;
using namespace kor::lib;

namespace {

struct Table {
  std::vector<std::pair<std::string, std::string>> plain;  // path, content
  std::vector<Bytes> compressed;
  AssetTable table;
};

Table make_table() {
  Table t;
  t.plain = {
      {"/assets/app.js", "console.log('korvale');\n"},
      {"/assets/font.woff2", std::string("wOF2\0\1\0\0", 8)},
      {"/icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/index.html",
       "<!doctype html><html><head><script nonce=\"__KOR_NONCE__\">1</script>"
       "<style nonce=\"__KOR_NONCE__\"></style></head><body></body></html>"},
      {"/settings/index.html", "<html><body>settings</body></html>"},
      {"/welcome.html", "<!DOCTYPE html><p>__KOR_NONCE__</p>"},
  };
  t.compressed.reserve(t.plain.size());
  for (const auto& [path, text] : t.plain) {
    Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
    out.resize(n);
    t.compressed.push_back(std::move(out));
  }
  for (size_t i = 0; i < t.plain.size(); ++i)
    t.table.files.push_back({t.plain[i].first, t.compressed[i].data(), t.compressed[i].size()});
  t.table.global_hashes = {csp_hash("1")};
  t.table.page_hashes["/welcome.html"] = {csp_hash("2")};
  return t;
}

const Table& table() {
  static const Table t = make_table();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  size_t nl = input.find('\n');
  std::string_view url = input.substr(0, nl);
  std::string_view origin = nl == std::string_view::npos ? std::string_view("korapp://localhost") : input.substr(nl + 1);

  const Table& t = table();
  AssetResponse r = serve_asset(t.table, url, kAppOrigin, origin, app_config().csp);
  fuzz::require(r.status == 200 || r.status == 500, "an unexpected status");
  fuzz::require(!r.content_type.empty(), "no content type");
  if (r.status == 500) {
    std::string_view body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    fuzz::require(body.starts_with("asset not found: /"), "a failure without its text");
    return 0;
  }
  bool known = false;
  for (const auto& [path, text] : t.plain) {
    if (path.ends_with(".html")) {
      // A page: its text with each nonce placeholder replaced by a fresh
      // 16-digit value, served under a policy.
      size_t placeholders = 0;
      for (size_t at = text.find("__KOR_NONCE__"); at != std::string::npos; at = text.find("__KOR_NONCE__", at + 1))
        ++placeholders;
      bool has_policy = false;
      for (const auto& [name, value] : r.headers) has_policy = has_policy || name == "Content-Security-Policy";
      known = known || (has_policy && r.body.size() == text.size() + placeholders * 3);
    } else {
      known = known || Bytes(text.begin(), text.end()) == r.body;
    }
  }
  fuzz::require(known, "the answer is none of the table's files");
  return 0;
}
