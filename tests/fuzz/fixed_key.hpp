// The fixed test key of the fuzz targets that read sealed files: the
// target's own "secrets.se" (in its folder, KOR_FUZZ_DIR), so that seeds
// sealed once open in every run.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "tpm/devicekey.hpp"

namespace kor::fuzz {

inline std::shared_ptr<devicekey::SecureEnclaveKey> load_fixed_key(const std::filesystem::path& target_dir) {
  std::ifstream in(target_dir / "secrets.se", std::ios::binary);
  Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return devicekey::SecureEnclaveKey::load(devicekey::SeKeyKind::Agreement, blob);
}

}  // namespace kor::fuzz
