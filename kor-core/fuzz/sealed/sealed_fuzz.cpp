// Sealed files ("wireguard.secret", "mls.secret", ...) as a damaged disk or
// another program may leave them, opened with a fixed secrets key (the
// secrets.se beside this file). Anything but a file sealed to that key is
// refused with a kor::Error.
//
// KOR_FUZZ_WRITE_SEEDS=<folder> writes seed files sealed to that key and exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixed_key.hpp"
#include "fuzz_support.hpp"
#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::devicekey;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<SecureEnclaveKey> g_key;

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_key = fuzz::load_fixed_key(KOR_FUZZ_DIR);
  if (const char* out = std::getenv("KOR_FUZZ_WRITE_SEEDS")) {
    const std::string secrets = R"({"private_key":"YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=","psk":"YmJi"})";
    write_file(fs::path(out) / "empty", seal(g_key->public_key(), nullptr, 0));
    write_file(fs::path(out) / "wireguard-secret",
               seal(g_key->public_key(), reinterpret_cast<const std::uint8_t*>(secrets.data()), secrets.size()));
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes sealed(data, data + size);
  try {
    SecretBytes plain = open_with(*g_key, sealed);
    fuzz::require(size == kSealedOverhead + plain.size(), "an opened file has the wrong size");
  } catch (const Error&) {
  }
  return 0;
}
