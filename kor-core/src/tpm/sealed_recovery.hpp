// Opening a sealed file whose loss would cost the user data ("mls.secret",
// "messages.secret"): a fault that may pass is told apart from a file that is
// truly damaged, and a damaged file is kept aside before anything replaces it.
//
//   auto found = open_sealed_or_damaged(path);   // throws on a passing fault
//   if (found.status == SealedOpening::Damaged) keep_damaged_aside(path);
//   ... start afresh when the file was missing or damaged ...
//
// A plaintext that opens but does not parse as the caller's content is
// damaged too; the caller keeps it aside the same way.
#pragma once

#include <filesystem>
#include <string>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace kor::devicekey {

struct SealedOpening {
  enum Status { Opened, Missing, Damaged };
  Status status = Missing;
  SecretBytes plaintext;  // Opened
  Bytes tag;              // Opened: the file's last kSealedTagSize bytes, which name this one sealing
  std::string damage;     // Damaged: why the content cannot be opened
};

// Reads and opens a sealed file.
// - Missing: there is no file.
// - Damaged: the file is there but its content does not open with the
//   folder's secrets key (not a sealed file, a broken key-agreement point, a
//   failed authentication, or a file sealed to a "secrets.se" that has since
//   been lost).
// Every other failure is a fault that may pass and throws kor::Error as
// open_sealed does ("reading <path>: ...", "decrypting <path>: <cause>" when
// "secrets.se" cannot be read or its key cannot be loaded); the caller must
// then leave the file alone.
SealedOpening open_sealed_or_damaged(const std::filesystem::path& path);

// Renames a damaged file to "<name>.damaged-<UTC time>" in its folder (with
// "-2", "-3", ... when that name is taken), makes the rename durable, and
// gives the new path. Error: "keeping <path> aside: <os error>"; the caller
// must then not write a fresh file.
std::filesystem::path keep_damaged_aside(const std::filesystem::path& path);

}  // namespace kor::devicekey
