// The MLS state's journal ("mls.journal.secret") as a damaged disk or a kill
// in the middle of an append may leave it, opened with a fixed secrets key
// (the secrets.se beside this file). The first input byte picks the form:
// 0, the tag of the file the journal is to follow (16 bytes), then the
// journal file; 1, the opened bytes of one entry (sealed here, so that
// every input reaches the entry reader; its first 16 bytes are taken as
// the tag of the file). Whatever the bytes hold, the entries are applied
// whole or not at all, applying them again changes nothing, and a stored
// group either loads or is refused.
//
// KOR_FUZZ_WRITE_SEEDS=<folder> writes seeds sealed to that key and exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixed_key.hpp"
#include "fuzz_support.hpp"
#include "mls/state.hpp"
#include "tpm/devicekey.hpp"
#include "tpm/sealed_journal.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<devicekey::SecureEnclaveKey> g_key;
std::unique_ptr<devicekey::Sealer> g_sealer;

// A state holding a group entry that does not read and an outgoing record.
void fill(MlsState& s) {
  s.storage.entries[group_key(group_id_of("c1"))] = SecretBytes{1, 2, 3};
  keep_outgoing(s, "c1", "m1", "record");
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, char selector, const std::string& body) {
  std::ofstream out(p, std::ios::binary);
  out.put(selector);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Two sends and a dropped record, written by a state in a folder of the
// fixed key.
void write_seeds(const fs::path& out) {
  const fs::path dir = out / "state.tmp";
  fs::create_directories(dir);
  fs::copy_file(fs::path(KOR_FUZZ_DIR) / "secrets.se", dir / "secrets.se", fs::copy_options::overwrite_existing);
  {
    auto s = open(dir / "mls.secret", "u:fuzz");
    create_group(*s, group_id_of("c1"));
    persist(*s);
    for (const char* id : {"m1", "m2"}) {
      load_group(*s, group_id_of("c1")).encrypt(s->me(), Bytes{'h', 'i'});
      keep_outgoing(*s, "c1", id, std::string("record of ") + id);
      persist_by_journal(*s);
    }
    drop_outgoing(*s, "c1", "m1");
    persist_by_journal(*s);
  }
  const std::string file = read_all(dir / "mls.secret");
  const std::string tag = file.substr(file.size() - devicekey::kSealedTagSize);
  const std::string journal = read_all(journal_path(dir / "mls.secret"));
  fs::remove_all(dir);
  write_file(out / "journal", 0, tag + journal);
  write_file(out / "journal-torn", 0, tag + journal.substr(0, journal.size() - 30));
  const auto entries =
      devicekey::read_sealed_entries(*g_key, reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size());
  write_file(out / "entry-send", 1, std::string(entries.at(0).begin(), entries.at(0).end()));
  write_file(out / "entry-drop", 1, std::string(entries.at(2).begin(), entries.at(2).end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_key = fuzz::load_fixed_key(KOR_FUZZ_DIR);
  g_sealer = std::make_unique<devicekey::Sealer>(g_key->public_key());
  if (const char* out = std::getenv("KOR_FUZZ_WRITE_SEEDS")) {
    write_seeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes tag, journal;
  if (data[0] % 2 == 1) {
    tag.assign(data + 1, data + 1 + std::min<size_t>(size - 1, devicekey::kSealedTagSize));
    Bytes sealed = g_sealer->seal(data + 1, size - 1);
    const auto n = static_cast<std::uint32_t>(sealed.size());
    journal = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    journal.insert(journal.end(), sealed.begin(), sealed.end());
  } else {
    const size_t t = std::min<size_t>(size - 1, devicekey::kSealedTagSize);
    tag.assign(data + 1, data + 1 + t);
    journal.assign(data + 1 + t, data + size);
  }
  MlsState once;
  fill(once);
  const size_t applied = apply_journal(once, tag, *g_key, journal.data(), journal.size());
  MlsState twice;
  fill(twice);
  apply_journal(twice, tag, *g_key, journal.data(), journal.size());
  fuzz::require(apply_journal(twice, tag, *g_key, journal.data(), journal.size()) == applied,
                "the same journal applied a different number of entries");
  fuzz::require(twice.storage.entries == once.storage.entries, "a journal applied twice gives another state");
  for (const auto& [key, value] : once.storage.entries) {
    const Bytes prefix = group_key(Bytes{});
    if (key.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    try {
      (void)load_group(once, Bytes(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end()));
    } catch (const Error&) {
    }
  }
  return 0;
}
