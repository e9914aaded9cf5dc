// Makes an update release from an application bundle folder: a copy of the
// bundle with the given version in its Info.plist, signed again with the
// bundle key, packed as the update archive, and the release description
// for it signed with the update-signing key. The test organisation server
// and the local server command offer what this makes.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kor::release {

struct MadeRelease {
  std::string version;
  std::string file;         // the archive's name on the server
  std::string archive;      // its bytes
  std::string description;  // the signed text
  nlohmann::json answer;    // {"release", "signature"}
};

struct ReleaseOptions {
  std::string version;                   // "0.2.42"
  std::string release_private_pem;       // update-signing key
  std::string bundle_private_pem;        // bundle-signing key
  std::string published = "2025-03-01T09:30:00Z";
  std::string severity = "normal";
  std::string notes;
  std::string identifier;                // empty: keep the bundle's own
};

// `bundle` is a folder holding Contents/...; `work` a scratch folder.
MadeRelease make_release(const std::filesystem::path& bundle, const ReleaseOptions& options,
                         const std::filesystem::path& work);

// The description text of a release (format 1, product korvale).
std::string description_text(const ReleaseOptions& o, const std::string& file, const std::string& sha256,
                             std::uint64_t size);
// {"release", "signature"} of a text signed with the private key (PEM).
nlohmann::json signed_answer(const std::string& text, const std::string& release_private_pem);

}  // namespace kor::release
