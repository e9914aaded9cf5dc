// The signature of an application bundle as the codesign stand-in keeps it:
// "Contents/_CodeSignature/CodeResources" lists the SHA-256 of every other
// file of the bundle and ends with an Ed25519 signature over that list.
//
//   korvale-code-resources 1
//   <sha256 hex>  <path relative to the bundle>     (sorted by path)
//   signature <base64 of the 64-byte signature over the lines above>
#pragma once

#include <filesystem>
#include <string>

namespace kor::bundlesig {

inline constexpr const char* kResourcesPath = "Contents/_CodeSignature/CodeResources";

// The list of the bundle's files (everything but CodeResources), without the
// signature line. Throws std::runtime_error for a file that is not a
// regular file or folder (a link, a device) or one that cannot be read.
std::string manifest(const std::filesystem::path& bundle);

// Writes CodeResources, signed with the private key (PEM text).
void sign(const std::filesystem::path& bundle, const std::string& private_pem);

// Empty when the bundle's files match its CodeResources and the signature
// verifies with the public key (PEM text); else the reason.
std::string verify(const std::filesystem::path& bundle, const std::string& public_pem);

}  // namespace kor::bundlesig
