// The message store's journal ("messages.journal.secret") as a damaged disk
// or a kill in the middle of an append may leave it, opened with a fixed
// secrets key (the secrets.se beside this file). The first input byte picks
// the reader: 0, the journal file (entries read up to the first that is torn
// or does not open, each then read and applied); 1, the opened text of one
// entry; 2, the opened text of the store file itself. An entry is applied to
// a store holding an own message and an operation that wait for their
// answer: whatever it holds, the store stays one that is written and read
// back the same, with each message once. A store text that reads is written
// and read back the same too.
//
// KOR_FUZZ_WRITE_SEEDS=<folder> writes seeds sealed to that key and exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fixed_key.hpp"
#include "fuzz_support.hpp"
#include "messenger/messenger.hpp"
#include "tpm/sealed_journal.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::messenger;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<devicekey::SecureEnclaveKey> g_key;
const char* const kUser = "u-fuzz";
const char* const kTag = "00112233445566778899aabbccddeeff";

// A conversation with an older message, an own text and a reaction to the
// older one, both waiting for the server's answer.
LocalStore waiting_store() {
  LocalStore s;
  LocalConversation& c = s.conversations["c1"];
  ChatMessage older;
  older.id = "m-older";
  older.seq = 3;
  older.sender_user = "u-other";
  older.sender_name = "Ann";
  older.body = "hello";
  older.sent_at = 1;
  c.messages.push_back(older);
  ChatMessage own;
  own.id = "0123456789abcdef0123456789abcdef";
  own.sender_user = kUser;
  own.sender_name = "Me";
  own.body = "hi";
  own.sent_at = 2;
  own.mine = true;
  own.verified = true;
  c.messages.push_back(own);
  Unsent text = Unsent::of(own.id, message_payload(own), 0);
  text.digest = std::string(64, 'a');
  Unsent reaction = Unsent::of(
      "fedcba9876543210fedcba9876543210",
      R"({"v":1,"id":"fedcba9876543210fedcba9876543210","ts":3,"type":"reaction","target":"m-older","emoji":"+","on":true,"body":"+"})",
      0);
  reaction.digest = std::string(64, 'b');
  c.unsent = {text, reaction};
  return s;
}

void apply(std::string_view text) {
  SettledPost post;
  try {
    post = SettledPost::parse(text);
  } catch (const std::exception&) {
    return;
  }
  LocalStore s = waiting_store();
  (void)settle_journaled(s, post, kUser);
  const std::string written = s.serialize();
  fuzz::require(LocalStore::parse(written).serialize() == written, "the store does not read back the same");
  std::set<std::string> ids;
  for (const auto& m : s.conversations.at("c1").messages)
    fuzz::require(ids.insert(m.id).second, "a message shown twice");
}

void read_store(std::string_view text) {
  LocalStore s;
  try {
    s = LocalStore::parse(text);
  } catch (const std::exception&) {
    return;
  }
  const std::string written = s.serialize();
  fuzz::require(LocalStore::parse(written).serialize() == written, "the store does not read back the same");
}

// A store with what a direct conversation fixed to its two people, one the
// user is no longer in, and notes naming a device's owner and fingerprint add;
// its group one the server went on without, past the widest epoch.
LocalStore store_with_people() {
  LocalStore s = waiting_store();
  LocalConversation& c = s.conversations.at("c1");
  c.pair = {kUser, "u-other"};
  c.not_a_member = true;
  c.newest_commit_epoch = ~std::uint64_t{0};
  c.left_behind = true;
  ChatMessage removed;
  removed.id = "system-4-device_removed_by-u-other:desk";
  removed.seq = 4;
  removed.sender_user = "u-third";
  removed.sender_name = "Mal";
  removed.body = "device_removed_by";
  removed.kind = "system";
  removed.verified = true;
  removed.device_name = "desk";
  removed.subject_name = "Ann";
  c.messages.push_back(removed);
  ChatMessage first = removed;
  first.id = "system-4-first_contact-u-other:desk";
  first.body = "first_contact";
  first.subject_name.clear();
  first.fingerprint = "12345 67890 12345 67890 12345 67890";
  c.messages.push_back(first);
  return s;
}

void write_file(const fs::path& p, char selector, const std::string& body) {
  std::ofstream out(p, std::ios::binary);
  out.put(selector);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

std::string entry(const LocalStore& s, size_t unsent, std::int64_t seq) {
  const LocalConversation& c = s.conversations.at("c1");
  return SettledPost{kTag, "c1", outgoing_record(c, c.unsent.at(unsent)), seq}.serialize();
}

void write_seeds(const fs::path& dir) {
  const LocalStore s = waiting_store();
  const std::string entries[] = {entry(s, 0, 7), entry(s, 1, 8)};
  fs::path journal = dir / "journal.tmp";
  devicekey::Sealer sealer(g_key->public_key());
  for (const auto& e : entries)
    devicekey::append_sealed_entry(sealer, journal, reinterpret_cast<const std::uint8_t*>(e.data()), e.size());
  std::ifstream in(journal, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(journal);
  write_file(dir / "journal", 0, bytes);
  write_file(dir / "journal-torn", 0, bytes.substr(0, bytes.size() - 20));
  write_file(dir / "entry-text", 1, entries[0]);
  write_file(dir / "entry-operation", 1, entries[1]);
  write_file(dir / "store-people", 2, store_with_people().serialize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_key = fuzz::load_fixed_key(KOR_FUZZ_DIR);
  if (const char* out = std::getenv("KOR_FUZZ_WRITE_SEEDS")) {
    write_seeds(out);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 3 == 1) {
    apply(fuzz::text_of(data + 1, size - 1));
    return 0;
  }
  if (data[0] % 3 == 2) {
    read_store(fuzz::text_of(data + 1, size - 1));
    return 0;
  }
  for (const auto& plain : devicekey::read_sealed_entries(*g_key, data + 1, size - 1))
    apply(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  return 0;
}
