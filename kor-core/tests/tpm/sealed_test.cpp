#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "kor_test/processes.hpp"
#include "tpm/sealed.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::devicekey;
namespace fs = std::filesystem;

namespace {

class SealedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kor-sealed-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string open_error(const fs::path& p) {
    try {
      open_sealed(p);
    } catch (const Error& e) {
      return e.full();
    }
    return "opened";
  }
  static void put(const fs::path& p, const std::string& s) { fsx::write_atomic(p, s, 0600, fsx::tmp_sibling(p)); }

  fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(SealedFiles, RoundTripWithModesAndNoTemporaryLeft) {
  fs::path file = dir_ / "x.secret";
  write_sealed(file, to_bytes("wireguard keys"));
  SecretBytes back = open_sealed(file);
  EXPECT_EQ(std::string(back.begin(), back.end()), "wireguard keys");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir_ / "secrets.se"), 0600u);
  for (auto& entry : fs::directory_iterator(dir_)) EXPECT_NE(entry.path().extension(), ".tmp");
  EXPECT_EQ(fs::file_size(file), kSealedOverhead + 14);

  write_sealed(file, Bytes{});
  EXPECT_EQ(fs::file_size(file), kSealedOverhead);
  EXPECT_TRUE(open_sealed(file).empty());
}

TEST_F(SealedFiles, SealingTwiceGivesDifferentFiles) {
  auto key = secrets_key(dir_ / "a.secret");
  Bytes plain = to_bytes("same");
  Bytes a = seal(key->public_key(), plain.data(), plain.size());
  Bytes b = seal(key->public_key(), plain.data(), plain.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(open_with(*key, a).size(), 4u);
  EXPECT_EQ(open_with(*key, b).size(), 4u);
}

// A sealer keeps one agreement for many files: every file still opens with
// the folder's key and none repeats another's nonce.
TEST_F(SealedFiles, OneSealerGivesFilesWithFreshNonces) {
  auto key = secrets_key(dir_ / "a.secret");
  Sealer sealer(key->public_key());
  Bytes plain = to_bytes("same");
  std::set<Bytes> nonces;
  for (int i = 0; i < 50; ++i) {
    Bytes f = sealer.seal(plain.data(), plain.size());
    ASSERT_EQ(f.size(), kSealedOverhead + 4);
    nonces.insert(Bytes(f.begin() + 69, f.begin() + 81));
    SecretBytes back = open_with(*key, f);
    EXPECT_EQ(std::string(back.begin(), back.end()), "same");
  }
  EXPECT_EQ(nonces.size(), 50u);
  write_sealed(sealer, dir_ / "a.secret", plain.data(), plain.size());
  EXPECT_EQ(open_sealed(dir_ / "a.secret").size(), 4u);
}

TEST_F(SealedFiles, EveryDamagedRegionIsRefused) {
  fs::path file = dir_ / "m.secret";
  write_sealed(file, to_bytes("the message store"));
  std::string good = fsx::read_file(file);
  std::string ctx = "decrypting " + file.string() + ": ";
  struct Case {
    const char* region;
    size_t offset;
    std::string want;  // empty: any refusal of the key agreement or decryption
  };
  const Case cases[] = {
      {"magic", 0, ctx + "not a sealed file"},
      {"ephemeral key prefix", 4, ctx + "invalid public key"},
      {"ephemeral key point", 40, ""},
      {"nonce", 70, ctx + kUndecryptable},
      {"ciphertext", 85, ctx + kUndecryptable},
      {"tag", good.size() - 1, ctx + kUndecryptable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    std::string bad = good;
    bad[c.offset] ^= 0x01;
    put(file, bad);
    std::string err = open_error(file);
    if (c.want.empty()) {
      EXPECT_TRUE(err == ctx + kUndecryptable ||
                  err.rfind(ctx + "key agreement in " + kKeyKeeper + ": ", 0) == 0)
          << err;
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
  put(file, good.substr(0, kSealedOverhead - 1));
  EXPECT_EQ(open_error(file), ctx + "not a sealed file");
  put(file, good.substr(0, good.size() - 1));
  EXPECT_EQ(open_error(file), ctx + kUndecryptable);
  put(file, good);
  EXPECT_EQ(open_error(file), "opened");
}

TEST_F(SealedFiles, MissingSecretsKeyIsRecreatedAndOldFilesStayClosed) {
  fs::path file = dir_ / "h.secret";
  write_sealed(file, to_bytes("history key"));
  fs::remove(dir_ / "secrets.se");
  EXPECT_EQ(open_error(file), "decrypting " + file.string() + ": " + kUndecryptable);
  EXPECT_TRUE(fs::exists(dir_ / "secrets.se"));
  EXPECT_EQ(mode_of(dir_ / "secrets.se"), 0600u);
}

TEST_F(SealedFiles, UnreadableFileNamesThePath) {
  EXPECT_EQ(open_error(dir_ / "none.secret").rfind("reading " + (dir_ / "none.secret").string() + ": ", 0), 0u);
}

TEST_F(SealedFiles, ConcurrentWritersNeverTearTheFile) {
  fs::path file = dir_ / "messages.secret";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string body(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) write_sealed(file, to_bytes(body));
    });
  }
  for (auto& th : threads) th.join();
  SecretBytes back = open_sealed(file);
  ASSERT_GE(back.size(), 4096u);
  size_t t = back.size() - 4096;
  ASSERT_LT(t, 8u);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [&](std::uint8_t c) { return c == 'a' + t; }));
  for (auto& entry : fs::directory_iterator(dir_)) EXPECT_NE(entry.path().extension(), ".tmp");
}

TEST_F(SealedFiles, ConcurrentFirstUseCreatesOneSecretsKey) {
  std::vector<Bytes> publics(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < publics.size(); ++t)
    threads.emplace_back([&, t] { publics[t] = secrets_key(dir_ / "w.secret")->public_key(); });
  for (auto& th : threads) th.join();
  for (const auto& p : publics) EXPECT_EQ(p, publics[0]);
}

TEST_F(SealedFiles, KilledWritersLeaveNothingAfterTheNextWrite) {
  fs::path file = dir_ / "messages.secret";
  write_sealed(file, to_bytes("first"));
  auto temporaries = [&] {
    int n = 0;
    for (auto& entry : fs::directory_iterator(dir_)) n += entry.path().extension() == ".tmp";
    return n;
  };
  for (int i = 0; i < 3; ++i) test::killed_writer([&] { return fsx::unique_tmp_sibling(file); });
  ASSERT_EQ(temporaries(), 3);
  write_sealed(file, to_bytes("second"));
  EXPECT_EQ(temporaries(), 0);
  SecretBytes back = open_sealed(file);
  EXPECT_EQ(std::string(back.begin(), back.end()), "second");
}
