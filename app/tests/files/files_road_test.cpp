// Encrypted files from one device to another through the command layer:
// picked and sent by Alice, saved by Bob, checked byte for byte; refusals of
// altered, cut, mis-keyed and mis-fingerprinted files leave the chosen place
// as it was; the save never follows a planted link; previews, policy,
// staging and sign-out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "../device/org.hpp"
#include "kor_test/messaging_org.hpp"
#include "messaging/stage.hpp"
#include "messenger/messenger.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::test;
using kor::testmsg::MessagingOrg;
namespace fs = std::filesystem;

namespace {

// The chunk size these tests count with: 4 * 1024 * 1024 bytes of plain text, each chunk stored
// with a 16-byte tag after it.
constexpr std::size_t MiB4 = 4194304;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
// the low 8 bits of each draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha256(const std::string& s) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  return hex_encode(d, 32);
}

// A file that can't be opened reads as an empty string, so an empty result alone does not prove
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces any older content. The temporary stream closes at the end of the statement, so the
// bytes are written out before the next step reads them.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A signed-in device whose messenger is in Core; no event pump, the test
// syncs by hand.
struct Peer {
  std::unique_ptr<Client> client;
  std::shared_ptr<messenger::Messenger> m;
  fs::path dir;

  // The order is fixed: the device is enrolled before it signs in, and the messenger is opened on
  // the connection that the sign-in put into Core.
  Peer(MessagingOrg& org, const std::string& user, const std::string& device) {
    dir = org.files.path / device;
    client = std::make_unique<Client>(dir);
    org.enroll(device, client->profile());
    client->core.connection.set(org.sign_in(client->profile(), user));
    m = messenger::Messenger::open(client->core.connection.get(), client->profile());
    client->core.messenger.set(m);
  }
  ~Peer() {
    // Core's reference goes first, then the Peer's own, both while the client that owns the
    // profile and Core is still alive.
    client->core.messenger.set(nullptr);
    m.reset();
  }
};

// Alice and Bob in one direct conversation whose group both have joined.
struct Pair {
  // Built top to bottom: the server first, then the users, then the peers that sign in with those
  // user ids. Moving a peer above its id would pass an unset string.
  MessagingOrg org{1000};
  std::string alice_id = org.api.add_user("alice", "Alice", "pw");
  std::string bob_id = org.api.add_user("bob", "Bob", "pw");
  Peer alice{org, alice_id, "dev-a"};
  Peer bob{org, bob_id, "dev-b"};
  std::string conversation;

  Pair() {
    conversation = alice.m->create_conversation("direct", "", "", {bob_id});
    // Bob can only learn of the conversation after Alice has created it, and Alice syncs once more
    // after him. Both calls are needed because nothing syncs in the background here.
    bob.m->sync(false);
    alice.m->sync(false);
  }

  // Alice picks and sends a file of these bytes; Bob receives the message.
  lib::Json send(const std::string& name, const std::string& bytes, lib::Json expires = nullptr) {
    fs::path p = alice.dir / name;
    write_file(p, bytes);
    // The fake shell hands these paths to pick_files in place of a dialog. The command answers
    // with one staged entry per accepted file, and send_file then takes the entry's id, not the
    // path.
    alice.client->shell.picked = std::vector<fs::path>{p};
    lib::Json staged = alice.client->ok("pick_files");
    EXPECT_EQ(staged.size(), 1u);
    // Null stops the test from indexing an empty list; callers check is_object before they go on.
    if (staged.size() != 1) return nullptr;
    lib::Json sent = alice.client->ok(
        "send_file", {{"conversation", conversation}, {"id", staged[0]["id"]}, {"caption", ""}, {"expiresIn", expires}});
    bob.m->sync(false);
    return sent;
  }

  // Bob saves the message's file at `target`: the answer or error text.
  std::pair<bool, std::string> save(const std::string& message, const fs::path& target) {
    // Sets the place the fake save dialog will answer with, so the command writes there.
    bob.client->shell.save_to = target;
    auto a = bob.client->call("save_file", {{"conversation", conversation}, {"message", message}});
    const auto& v = std::get<lib::Json>(a.value.value);
    // A string answer comes back bare, a path on success or an error text; anything else is dumped
    // as JSON, so null becomes "null".
    return {a.ok, v.is_string() ? v.get<std::string>() : v.dump()};
  }

  // Finds where the server keeps the encrypted object on disk, so that a test can measure or
  // damage it directly.
  std::string object_path(const std::string& attachment) {
    return org.with_state([&](orgserver::State& st) { return st.attachments.objects.at(attachment).path; });
  }

  template <class F>
  void edit_bob_file(const std::string& message, F&& f) {
    // Changes only Bob's local record; the server's object and Alice's copy stay as they were. The
    // message must carry a file, since the field is dereferenced unchecked, and an unknown id
    // changes nothing.
    bob.m->with_store_mut([&](messenger::LocalStore& s) {
      for (auto& msg : s.conversations.at(conversation).messages)
        if (msg.id == message) f(*msg.file);
    });
  }
};

std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before being compared with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(FilesRoad, SentFilesArriveWhole) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Pair p;
  fs::path out = p.bob.dir / "saved";
  fs::create_directories(out);
  // The sizes sit on the chunk borders: empty, one byte, exactly one chunk, one byte into a
  // second, and two full chunks plus 7 bytes.
  const std::size_t sizes[] = {0, 1, MiB4, MiB4 + 1, 2 * MiB4 + 7};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes = random_bytes(size, seed++);
    lib::Json sent = p.send("report " + std::to_string(size) + ".PDF", bytes);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent["kind"], "file");
    EXPECT_EQ(sent["file"]["size"], size);
    // The name ends in upper-case .PDF, so the type must be found whatever the case of the
    // extension.
    EXPECT_EQ(sent["file"]["mime"], "application/pdf");
    EXPECT_EQ(sent["file"]["sha256"], sha256(bytes));
    // The answer to the caller has its key blanked, although Bob can still decrypt the file from
    // the message he received.
    EXPECT_EQ(sent["file"]["key"], "");
    // What the server holds: the size plus one tag per chunk.
    std::uint64_t chunks = size == 0 ? 1 : (size + MiB4 - 1) / MiB4;
    EXPECT_EQ(fs::file_size(p.object_path(sent["file"]["id"])), size + 16 * chunks);
    // Progress: one event per chunk, ending at the whole size.
    std::vector<std::uint64_t> done;
    for (const auto& e : p.alice.client->shell.take_events())
      if (e.name == "transfer") done.push_back(e.payload["done"]);
    EXPECT_EQ(done.size(), chunks);
    EXPECT_EQ(done.empty() ? 1 : done.back(), size);
    EXPECT_EQ(p.alice.client->core.transfers.load(), 0u);

    fs::path target = out / ("copy-" + std::to_string(size));
    auto [ok, answer] = p.save(sent["id"], target);
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(answer, target.string());
    // The dialog is offered the name Alice sent, not the name Bob finally picks.
    EXPECT_EQ(p.bob.client->shell.suggested_names.back(), "report " + std::to_string(size) + ".PDF");
    std::string got = read_file(target);
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(sha256(got), sha256(bytes));
  }
  EXPECT_EQ(p.bob.client->core.transfers.load(), 0u);
  // Nothing but the saved files was left in the folder.
  EXPECT_EQ(folder(out).size(), std::size(sizes));
}

TEST(FilesRoad, RefusedFilesLeaveTheTargetAsItWas) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Pair p;
  // Two chunks, the second of 1000 bytes, so that damage in the second is met only after the first
  // has passed.
  std::string bytes = random_bytes(MiB4 + 1000, 42);
  lib::Json sent = p.send("data.bin", bytes);
  ASSERT_TRUE(sent.is_object());
  const std::string message = sent["id"], object = p.object_path(sent["file"]["id"]);
  fs::path dir = p.bob.dir / "out";
  fs::create_directories(dir);
  fs::path target = dir / "data.bin";
  write_file(target, "the older file");

  auto flip = [&] {
    std::fstream f(object, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the first stored chunk (4194304 + 16 bytes) and lands on the sixth byte of the second,
    // offset 4194325.
    f.seekg(MiB4 + 16 + 5);
    char c = 0;
    f.get(c);
    // Reading moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(MiB4 + 16 + 5);
    // Flipping the same bit twice restores the byte, so this lambda serves as both spoil and mend.
    f.put(static_cast<char>(c ^ 1));
  };
  const std::string stored = read_file(object);
  // spoil damages one thing and mend undoes it; mend is empty where the loop's own reset of key
  // and fingerprint is enough. In the refused read the counter starts at 1 and must end at 0, so a
  // second try would have succeeded and failed the test. The wrong fingerprint is the one case
  // where every chunk decrypts and only the final check refuses.
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string error;
  } cases[] = {
      {"a chunk altered on the server", flip, flip, "the file was altered or the key is wrong"},
      {"the object cut short", [&] { fs::resize_file(object, stored.size() - 10); },
       [&] { write_file(object, stored); }, "the server sent a truncated chunk"},
      {"another key",
       [&] { p.edit_bob_file(message, [](messenger::FileRef& f) { f.key = base64::encode_std(Bytes(32, 9)); }); },
       {}, "the file was altered or the key is wrong"},
      {"a chunk read refused by the server (never tried again)",
       [&] { p.org.with_state([](orgserver::State& st) { st.attachments.refuse_reads = 1; }); },
       [&] { EXPECT_EQ(p.org.with_state([](orgserver::State& st) { return st.attachments.refuse_reads; }), 0); },
       "unavailable"},
      {"another fingerprint",
       [&] { p.edit_bob_file(message, [](messenger::FileRef& f) { f.sha256 = std::string(64, '0'); }); },
       {}, "the file does not match its fingerprint"},
  };
  // Kept from Bob's own record before anything is spoiled, because the key in Alice's answer is
  // blank.
  std::string key, fingerprint;
  p.edit_bob_file(message, [&](messenger::FileRef& f) {
    key = f.key;
    fingerprint = f.sha256;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto [ok, answer] = p.save(message, target);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, c.error);
    // A refused save must neither touch the older file nor leave a partly written one beside it.
    EXPECT_EQ(read_file(target), "the older file");
    EXPECT_EQ(folder(dir), std::vector<std::string>{"data.bin"});
    // Calling an empty std::function throws, so cases without a mend are skipped.
    if (c.mend) c.mend();
    p.edit_bob_file(message, [&](messenger::FileRef& f) {
      f.key = key;
      f.sha256 = fingerprint;
    });
  }
  EXPECT_EQ(p.bob.client->core.transfers.load(), 0u);

  // Whole again: the save replaces the older file.
  auto [ok, answer] = p.save(message, target);
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(sha256(read_file(target)), sha256(bytes));

  // A link planted at the part name is neither followed nor removed.
  fs::path victim = dir / "victim", linked = dir / "linked.bin";
  write_file(victim, "keep me");
  // The link sits at the target's name plus ".part" and points at victim; a save that opened that
  // name for writing would overwrite victim through it.
  fs::create_symlink(victim, dir / "linked.bin.part");
  auto [ok2, answer2] = p.save(message, linked);
  ASSERT_TRUE(ok2) << answer2;
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir / "linked.bin.part"));
  EXPECT_EQ(sha256(read_file(linked)), sha256(bytes));
  struct stat st {};
  ASSERT_EQ(::stat(linked.c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder(dir), (std::vector<std::string>{"data.bin", "linked.bin", "linked.bin.part", "victim"}));
}

TEST(FilesRoad, PreviewPolicyStagingAndSignOut) {
  if (!testnet::have_root()) GTEST_SKIP() << testnet::kNeedRoot;
  Pair p;
  auto& alice = *p.alice.client;
  auto& bob = *p.bob.client;
  const lib::Json conv = p.conversation;

  // Previews: a small image comes back whole; other types and oversized
  // images are refused before any request.
  std::string png = random_bytes(3000, 7);
  lib::Json image = p.send("pic.png", png);
  // Uses call, not ok, because a preview answers with raw bytes instead of JSON.
  auto a = bob.call("file_preview", {{"conversation", conv}, {"message", image["id"]}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(std::get<Bytes>(a.value.value), to_bytes(png));
  lib::Json pdf = p.send("doc.pdf", "%PDF");
  EXPECT_EQ(bob.err("file_preview", {{"conversation", conv}, {"message", pdf["id"]}}), "no_preview");
  // One byte over 25 MiB (26214400). The stored object is still 3000 bytes, so the refusal must
  // come from the recorded size.
  p.edit_bob_file(image["id"], [](messenger::FileRef& f) { f.size = 26214401; });
  // The count of requests is taken before the refusals and compared after them, which shows that
  // none of them reached the server.
  auto seen = p.org.api.seen().size();
  EXPECT_EQ(bob.err("file_preview", {{"conversation", conv}, {"message", image["id"]}}), "no_preview");
  EXPECT_EQ(bob.err("file_preview", {{"conversation", conv}, {"message", "nope"}}), "not_found");
  EXPECT_EQ(p.org.api.seen().size(), seen);

  // The organisation's policy.
  EXPECT_EQ(bob.ok("file_policy"), lib::Json::parse(R"({"max_upload_mb":512,"allow_downloads":true})"));
  p.org.with_state([](orgserver::State& st) {
    // With the entry removed the answer must still be 512, the value used when the organisation
    // sets none.
    st.policies.erase("max_upload_mb");
    st.policies["allow_downloads"] = false;
  });
  EXPECT_EQ(bob.ok("file_policy"), lib::Json::parse(R"({"max_upload_mb":512,"allow_downloads":false})"));
  // Emptied so that the check after the save proves the dialog was never opened when downloads are
  // off.
  bob.shell.suggested_names.clear();
  EXPECT_EQ(p.save(pdf["id"], p.bob.dir / "x.pdf"), std::make_pair(false, std::string("downloads_disabled")));
  EXPECT_TRUE(bob.shell.suggested_names.empty());
  p.org.with_state([](orgserver::State& st) { st.policies["allow_downloads"] = true; });
  // With no place chosen, as when a user cancels, the command succeeds with null instead of an
  // error.
  bob.shell.save_to.reset();
  EXPECT_EQ(bob.ok("save_file", {{"conversation", conv}, {"message", pdf["id"]}}), nullptr);

  // Staging: a sent id is gone; a failed send puts the file back.
  fs::path gone = p.alice.dir / "gone.txt";
  write_file(gone, "abc");
  // The second path is a folder; it is dropped without an error, so one entry is staged.
  alice.shell.picked = std::vector<fs::path>{gone, p.alice.dir};
  lib::Json staged = alice.ok("pick_files");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["mime"], "text/plain");
  // Staging does not hold the content: the file is read again on sending, so deleting it now makes
  // the send fail.
  fs::remove(gone);
  lib::Json args = {{"conversation", conv}, {"id", staged[0]["id"]}, {"caption", "  hi  "}, {"expiresIn", nullptr}};
  EXPECT_EQ(alice.err("send_file", args), "file_unreadable");
  // Four bytes where three were staged, which counts as a change. Writing "abc" back makes the
  // same staged id usable again.
  write_file(gone, "abcd");
  EXPECT_EQ(alice.err("send_file", args), "uploading the file: the file changed while it was being sent");
  write_file(gone, "abc");
  // A limit of 0 refuses even three bytes, so the policy is read at sending time and not only when
  // the file is picked.
  p.org.with_state([](orgserver::State& st) { st.policies["max_upload_mb"] = 0; });
  EXPECT_EQ(alice.err("send_file", args), "file_too_large");
  p.org.with_state([](orgserver::State& st) { st.policies["max_upload_mb"] = 1; });
  // The same arguments now succeed after three failures, and the caption "  hi  " arrives trimmed.
  lib::Json sent = alice.ok("send_file", args);
  EXPECT_EQ(sent["body"], "hi");
  EXPECT_EQ(alice.err("send_file", args), "file_gone");
  EXPECT_EQ(alice.core.transfers.load(), 0u);

  // A file with a lifetime is gone from the server once it ends.
  lib::Json brief = p.send("brief.txt", "soon gone", 60u);
  // Moves the server's clock on by 120 seconds, past the 60-second lifetime, without waiting.
  p.org.with_state([](orgserver::State& st) { st.clock_offset_ms += 120000; });
  EXPECT_EQ(p.save(brief["id"], p.bob.dir / "brief.txt"), std::make_pair(false, std::string("not_found")));
  EXPECT_FALSE(fs::exists(p.bob.dir / "brief.txt"));

  // Signing out forgets staged files and cached avatars.
  alice.shell.picked = std::vector<fs::path>{gone};
  ASSERT_EQ(alice.ok("pick_files").size(), 1u);
  // Puts an entry in the cache by hand, so that finding it empty after the sign-out means
  // something.
  alice.core.avatars.with([](auto& cache) { cache[{"u", "1"}] = Bytes{1}; });
  alice.ok("sign_out");
  EXPECT_TRUE(alice.core.staged.get().empty());
  EXPECT_TRUE(alice.core.avatars.get().empty());
}
