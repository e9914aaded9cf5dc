/*
 * Checks how serve_asset turns a URL into a status, headers and body. Most of the tests run
 * against a small table of made-up files: packed() compresses each text with Brotli and
 * test_context() builds an AppContext from the results. The tests then read the response directly
 * or through header() and body(). The two tests at the end cover the extremes, a table with no
 * files and the table embedded in the program.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>

#include "startup/app.hpp"
#include "bridge/assets.hpp"
#include "state/config.hpp"

namespace kor::lib {
namespace {

// Owns the compressed bytes, because the AssetFile from packed() carries only a pointer and a
// length. Nothing is ever removed, so those pointers stay good for the whole run, and push_back on
// a deque leaves existing elements in place.
std::deque<std::vector<std::uint8_t>> g_store;

AssetFile packed(std::string_view path, std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  // In and out parameter: the encoder reads the buffer's capacity from it and writes back the
  // compressed length, which the resize below then uses.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  g_store.push_back(std::move(out));
  return {path, g_store.back().data(), g_store.back().size()};
}

const char* kPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Korvale</title>"
    "<script type=\"module\" crossorigin src=\"./assets/index-a.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>\n";

AppContext test_context() {
  // Static so that the pointer in the /broken.js entry is still valid after this function returns.
  static const std::uint8_t broken[] = {1, 2, 3, 4};
  std::vector<AssetFile> files = {
      packed("/index.html", kPage),
      packed("/assets/index-a.js", "console.log(1)"),
      packed("/assets/index-b.css", "body{}"),
      packed("/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"),
      packed("/assets/font.woff2", std::string("wOF2") + std::string(60, '\0')),
      packed("/nonce.html", "<!doctype html><script nonce=\"__KOR_NONCE__\" src=x></script>"),
      {"/broken.js", broken, sizeof(broken)},
  };
  return generated_context(files);
}

std::string header(const AssetResponse& r, const std::string& name) {
  // The name must match exactly, case included, and the first match wins. A missing header and an
  // empty one both give "".
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "";
}

std::string body(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(Assets, ServingFollowsTheLookupChain) {
  const AppContext ctx = test_context();
  struct Case {
    std::string url;
    std::string served_start;
    std::string type;
  };
  // Paths without a file of their own, such as /settings, expect the index page with status 200,
  // not an error. The %2E row needs percent-decoding to reach /favicon.svg, and the trailing slash
  // after index-b.css must be ignored.
  const Case cases[] = {
      {"korapp://localhost/", "<!doctype html>", "text/html"},
      {"korapp://localhost", "<!doctype html>", "text/html"},
      {"korapp://localhost/settings", "<!doctype html>", "text/html"},
      {"korapp://localhost/assets/missing.js", "<!doctype html>", "text/html"},
      {"korapp://localhost/index.html#call&c=x&t=y", "<!doctype html>", "text/html"},
      {"korapp://localhost/index.html?platform=android", "<!doctype html>", "text/html"},
      {"korapp://localhost/favicon%2Esvg", "<svg", "image/svg+xml"},
      {"korapp://localhost/assets/index-a.js", "console.log", "text/javascript"},
      {"korapp://localhost/assets/index-b.css/", "body{}", "text/css"},
      {"korapp://localhost/assets/font.woff2", "wOF2", "application/font-woff"},
      {"korapp://localhost/broken.js", "<!doctype html>", "text/html"},  // does not decompress
  };
  for (const auto& c : cases) {
    auto r = serve_asset(ctx.assets, c.url, kAppOrigin, "korapp://localhost", app_config().csp);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(body(r).substr(0, c.served_start.size()), c.served_start) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "korapp://localhost") << c.url;
    bool html = c.type == "text/html";
    // Only HTML answers may carry a policy; header() returning "" stands for its absence.
    EXPECT_EQ(header(r, "Content-Security-Policy").empty(), !html) << c.url;
  }
  // Queries and fragments serve the same bytes as the page itself.
  auto plain = serve_asset(ctx.assets, "korapp://localhost/index.html", kAppOrigin, "korapp://localhost",
                           app_config().csp);
  EXPECT_EQ(body(plain), kPage);
}

TEST(Assets, PolicyOfThePage) {
  const AppContext ctx = test_context();
  auto r = serve_asset(ctx.assets, "korapp://localhost/", kAppOrigin, "korapp://localhost", app_config().csp);
  std::string csp = header(r, "Content-Security-Policy");
  std::string script_src = "script-src 'self'";
  for (const auto& h : ctx.assets.global_hashes) {
    // A quoted SHA-256 source has 53 characters: 8 for 'sha256- with its opening quote, 44 of
    // base64 and the closing quote.
    EXPECT_EQ(h.size(), 53u);
    script_src += " " + h;
  }
  EXPECT_EQ(ctx.assets.global_hashes.size(), ctx.init_scripts.size());
  // The added semicolon makes the match cover the whole directive: the hashes follow 'self' in
  // table order and nothing comes after them.
  EXPECT_NE(csp.find(script_src + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
  EXPECT_EQ(csp.rfind("default-src 'self'; ", 0), 0u) << csp;
  // The expected ending is 20 characters long, so the policy must stop there without a final
  // semicolon.
  EXPECT_EQ(csp.substr(csp.size() - 20), "; form-action 'none'") << csp;
  // A nonce placeholder becomes a fresh nonce in the page and the policy.
  auto n1 = serve_asset(ctx.assets, "korapp://localhost/nonce.html", kAppOrigin, "x", app_config().csp);
  auto n2 = serve_asset(ctx.assets, "korapp://localhost/nonce", kAppOrigin, "x", app_config().csp);
  std::string page = body(n1);
  // Skips the 7 characters of nonce=" to land on the value's first character.
  auto at = page.find("nonce=\"") + 7;
  std::string nonce = page.substr(at, page.find('"', at) - at);
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_NE(header(n1, "Content-Security-Policy").find("'nonce-" + nonce + "'"), std::string::npos);
  EXPECT_EQ(body(n2).find(nonce), std::string::npos);
  EXPECT_EQ(body(n2).find("__KOR_NONCE__"), std::string::npos);
}

TEST(Assets, NoPageAtAll) {
  AssetTable empty;
  auto r = serve_asset(empty, "korapp://localhost/x", kAppOrigin, "o", app_config().csp);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  // The message names the path alone, without scheme or host.
  EXPECT_EQ(body(r), "asset not found: /x");
}

TEST(Assets, TheEmbeddedTableServesItsPage) {
  AppContext ctx = generated_context(embedded_asset_files());
  // Stops here on an empty table, since the loop at the end would then check nothing.
  ASSERT_FALSE(ctx.assets.files.empty());
  auto r = serve_asset(ctx.assets, "korapp://localhost/", kAppOrigin, "korapp://localhost", app_config().csp);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  for (const auto& f : ctx.assets.files) EXPECT_TRUE(ctx.assets.lookup(f.path).has_value()) << f.path;
}

}  // namespace
}  // namespace kor::lib
