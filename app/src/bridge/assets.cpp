/*
 * Turns the URL of a page request into an answer from the embedded files: it cuts the query and
 * the origin, decodes the path, tries a few candidate paths and decompresses the first that
 * exists. HTML pages also get fresh nonces and a Content-Security-Policy header that lists them
 * beside the configured script hashes. The policy is built on a copy of the caller's directives,
 * so the nonces of one response never reach the next.
 */
#include "bridge/assets.hpp"

#include <brotli/decode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "state/config.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

namespace {

// The plain size is not known beforehand, so the output is drained through a 64 KiB buffer for as
// long as the decoder asks for room. All input is offered at once; a request for more input
// therefore means truncated data, which ends the loop and gives nullopt.
std::optional<Bytes> brotli_decode(const std::uint8_t* data, std::size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  Bytes out;
  std::uint8_t buf[65536];
  size_t avail_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof(buf);
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past the last byte it wrote, so only the filled part of the
    // buffer is copied.
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left over after the end of the stream count as damage too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// Decodes in a single pass: "%41" gives "A", but "%2541" gives "%41" and is not decoded again. An
// escape that is cut short or not hexadecimal, such as "%4" or "%zz", stays as it is. Decoded
// bytes need not form valid UTF-8, hence the lossy conversion at the end.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return utf8::lossy(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> sniff(const Bytes& body) {
  auto starts = [&](std::string_view sig) {
    return body.size() >= sig.size() && std::memcmp(body.data(), sig.data(), sig.size()) == 0;
  };
  if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  size_t i = 0;
  // A byte order mark and leading white space may precede the markup. The 16 bytes looked at
  // afterwards are enough for the longer of the two prefixes, which has 14.
  if (starts("\xEF\xBB\xBF")) i = 3;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  std::string head = lower(std::string_view(reinterpret_cast<const char*>(body.data()) + i,
                                            std::min<size_t>(body.size() - i, 16)));
  if (head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0) return "text/html";
  return std::nullopt;
}

// Contents win over the extension: a JPEG stored as "logo.png" is served as image/jpeg. Only
// ".svg" files skip that test, and whatever neither step recognises is served as text/html.
std::string content_type(std::string_view path, const Bytes& body) {
  if (!ends_with(path, ".svg"))
    if (auto t = sniff(body)) return *t;
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(path.substr(dot + 1));
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "wasm") return "application/wasm";
  return "text/html";
}

// Replaces every nonce placeholder by a fresh value and adds it to the
// directive of its element (script or style).
std::string apply_nonces(std::string page, CspDirectives& csp) {
  static constexpr std::string_view kPlaceholder = "__KOR_NONCE__";
  size_t pos = 0;
  while ((pos = page.find(kPlaceholder, pos)) != std::string::npos) {
    std::string nonce = tpm::random_id();
    // The nearest "<" before the placeholder is taken as the start of the element that carries it.
    size_t tag = page.rfind('<', pos);
    std::string_view kind = "script-src";
    if (tag != std::string::npos && lower(std::string_view(page).substr(tag, 6)) == "<style") kind = "style-src";
    page.replace(pos, kPlaceholder.size(), nonce);
    // A directive that is absent from the policy is not created here.
    for (auto& [name, sources] : csp)
      if (name == kind) sources.push_back("'nonce-" + nonce + "'");
    // The search goes on behind the inserted nonce, so inserted text is never scanned again.
    pos += nonce.size();
  }
  return page;
}

}  // namespace

// The binary search depends on the order of `files`; an entry out of place may not be found. Each
// hit is decompressed anew.
std::optional<Bytes> AssetTable::lookup(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const AssetFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return brotli_decode(it->data, it->size);
}

// The hash covers the exact bytes, so even one changed space in a script needs a new entry. The
// single quotes belong to the CSP source, so the result can go into a directive as it is.
std::string csp_hash(std::string_view script) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  return "'sha256-" + base64::encode(digest, sizeof(digest), base64::Alphabet::Standard, true) + "'";
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view app_origin,
                          std::string_view request_origin, const CspDirectives& csp) {
  // The cut comes before the decoding, so an encoded "%3F" stays part of the path and does not
  // begin a query.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.substr(0, app_origin.size()) == app_origin) path = path.substr(app_origin.size());
  AssetResponse r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
  // "/docs/" becomes "/docs", which then tries "/docs", "/docs.html" and "/docs/index.html". A
  // bare "/" becomes empty and ends up as "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = percent_decode(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  p = "/" + p;

  std::optional<Bytes> body;
  std::string served;
  // The last candidate answers unknown paths with the start page and status 200, so the 500 below
  // occurs only when "/index.html" itself cannot be read. A file that fails to decompress counts
  // as absent, and the next candidate is tried.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    body = table.lookup(candidate);
    if (body) {
      served = candidate;
      break;
    }
  }
  if (!body) {
    r.status = 500;
    r.content_type = "text/plain";
    std::string text = "asset not found: " + p;
    r.body.assign(text.begin(), text.end());
    return r;
  }
  if (ends_with(served, ".html")) {
    CspDirectives policy = csp;
    std::string page = apply_nonces(utf8::lossy(std::string(body->begin(), body->end())), policy);
    for (auto& [name, sources] : policy) {
      if (name != "script-src") continue;
      // The hashes are looked up by the file actually served: a request for an unknown path that
      // fell back to the start page gets those of "/index.html".
      if (auto it = table.page_hashes.find(served); it != table.page_hashes.end())
        sources.insert(sources.end(), it->second.begin(), it->second.end());
      sources.insert(sources.end(), table.global_hashes.begin(), table.global_hashes.end());
    }
    r.headers.emplace_back("Content-Security-Policy", csp_text(policy));
    body->assign(page.begin(), page.end());
  }
  r.content_type = content_type(served, *body);
  r.body = std::move(*body);
  return r;
}

}  // namespace kor::lib
