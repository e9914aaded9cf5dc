// The downloaded application-bundle archive: its size and SHA-256 against
// the release description, the ZIP reader (stored and raw-deflate entries,
// read from the central directory) and the test of its entry names.
//
// Every size read from the archive is checked in 64 bits before use, and an
// entry never inflates to more than min(its announced size, the archive
// bound) + 1 bytes, so a crafted archive cannot make the reader reserve or
// produce more memory than that bound.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/release.hpp"

namespace kor::update {

struct ArchiveEntry {
  std::string name;
  std::string data;
};

inline constexpr std::array<std::string_view, 4> kBundleFiles = {
    "Korvale.app/Contents/Info.plist", "Korvale.app/Contents/MacOS/korvale",
    "Korvale.app/Contents/Resources/Korvale.icns", "Korvale.app/Contents/_CodeSignature/CodeResources"};

// The most an archive's entries may hold together once inflated.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{1} << 30;

// SizeMismatch or HashMismatch.
void verify_archive(const ReleasePackage& package, std::string_view archive);
// The entries in central-directory order; kor::Error on any fault.
std::vector<ArchiveEntry> read_archive(std::string_view archive, std::uint64_t max_unpacked = kMaxUnpackedBytes);
// UnexpectedFile for the first name that is not one of kBundleFiles; a
// name given twice fails as "the update has a file twice: {}".
void check_entry_names(const std::vector<ArchiveEntry>& entries);

}  // namespace kor::update
