// What the history pass reads from the server and from disk: the backup
// blob, a wrapped key, the key file's JSON and the decrypted backup record.
// The first input byte picks the reader; the rest is its input. A fixed
// history key, user and security-key secret stand for a real sign-in.
//
// KOR_FUZZ_WRITE_SEEDS=<folder> writes valid seeds for each reader and exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "history/history.hpp"
#include "messenger/backup.hpp"
#include "util/error.hpp"

using namespace kor;
namespace fs = std::filesystem;

namespace {

const char* const kUser = "u-fuzz";
const char* const kCredential = "cred-fuzz";

history::Stored fixed_key() { return history::key_id(SecretBytes(32, 0x11)); }
SecretBytes fixed_prf() { return SecretBytes(32, 0x22); }

void write_seed(const fs::path& p, char selector, const std::string& body) {
  std::ofstream out(p, std::ios::binary);
  out.put(selector);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* out = std::getenv("KOR_FUZZ_WRITE_SEEDS")) {
    fs::path dir(out);
    history::Stored key = fixed_key();
    const std::string backup =
        R"({"v":1,"conversations":{"c1":[{"id":"m1","seq":1,"sender_user":"u","sender_name":"U","body":"hi",)"
        R"("sent_at":5,"mine":true,"kind":"text","verified":true,"file":null,"reactions":[],"edited":false,)"
        R"("deleted":false,"expires_at":null,"call":null}]}})";
    Bytes blob = history::seal_backup(key, kUser, backup);
    write_seed(dir / "blob", 0, std::string(blob.begin(), blob.end()));
    write_seed(dir / "wrap", 1, history::wrap_key(key, fixed_prf(), kUser, kCredential));
    write_seed(dir / "key-file", 2, R"({"id":")" + key.id + R"(","key":"ERERERERERERERERERERERERERERERERERERERERERE"})");
    write_seed(dir / "backup", 3, backup);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        SecretBytes text = history::open_backup(fixed_key(), kUser, Bytes(rest.begin(), rest.end()));
        fuzz::require(text.size() + 32 == rest.size(), "an opened backup has the wrong size");
        messenger::HistoryBackup::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        break;
      }
      case 1: {
        history::Stored k = history::unwrap_key(rest, fixed_prf(), kUser, kCredential);
        fuzz::require(k.key.size() == 32, "an unwrapped key is not 32 bytes");
        break;
      }
      case 2: {
        history::Stored k = history::parse_key_file(rest);
        fuzz::require(history::key_id(k.key).id == k.id, "a key file's id does not match its key");
        break;
      }
      default: {
        auto b = messenger::HistoryBackup::parse(rest);
        fuzz::require(messenger::HistoryBackup::parse(b.serialize()).serialize() == b.serialize(),
                      "a backup does not read back as written");
      }
    }
  } catch (const Error&) {
  }
  return 0;
}
