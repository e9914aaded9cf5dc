// The embedded front-end files and how a page request is served from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace kor::lib {

// One embedded file: its path ("/index.html") and its Brotli-compressed bytes.
struct AssetFile {
  std::string_view path;
  const std::uint8_t* data;
  std::size_t size;
};

struct AssetTable {
  std::vector<AssetFile> files;  // sorted by path
  // Script sources ("'sha256-…'") added to every HTML page's policy.
  std::vector<std::string> global_hashes;
  // Further script sources of single pages.
  std::map<std::string, std::vector<std::string>> page_hashes;

  // The plain bytes of a file, or nullopt when it is absent or does not
  // decompress.
  std::optional<Bytes> lookup(std::string_view path) const;
};

// The files compiled into this program (generated at build time).
const std::vector<AssetFile>& embedded_asset_files();

// "'sha256-" + base64 of the SHA-256 of the text + "'".
std::string csp_hash(std::string_view script);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Serves a request for `url` (under `app_origin`) to a page of
// `request_origin`.
AssetResponse serve_asset(const AssetTable& table, std::string_view url, std::string_view app_origin,
                          std::string_view request_origin, const CspDirectives& csp);

}  // namespace kor::lib
