// What the key store and the sealed files say when they fail on this system:
// it has no Mac's Secure Enclave, its keys live in software, in files of the
// profile's folders, so the texts name that and nothing else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::devicekey;
namespace fs = std::filesystem;

namespace {

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "no failure";
}

}  // namespace

TEST(TextsTrueOnLinux, SealedFilesAndKeysNameWhatThisComputerHas) {
  const fs::path root = fs::temp_directory_path() / ("kor-texts-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  write_sealed(root / "a" / "m.secret", to_bytes("messages"));
  // A file sealed in one profile, put in another with a secrets key of its own.
  write_sealed(root / "b" / "other.secret", to_bytes("other"));
  fs::copy_file(root / "a" / "m.secret", root / "b" / "m.secret");
  const fs::path moved = root / "b" / "m.secret";

  const std::string texts[] = {
      failure([&] { open_sealed(moved); }),
      failure([] { SecureEnclaveKey::load(SeKeyKind::Agreement, to_bytes("damaged")); }),
  };
  EXPECT_EQ(texts[0], "decrypting " + moved.string() + ": the file cannot be decrypted with the secrets key of its folder");
  EXPECT_EQ(texts[1].rfind("loading a key of the software key store: ", 0), 0u) << texts[1];
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    for (const char* absent : {"Mac", "Secure Enclave", "TPM"}) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  fs::remove_all(root);
}
