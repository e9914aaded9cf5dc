// The sealed MLS state file and the group lookups of the device state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "mls/state.hpp"
#include "tpm/sealed.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

using namespace kor;
using namespace kor::mls;
namespace fs = std::filesystem;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kor-mls-state-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  fs::path file() const { return path / "mls.secret"; }
  fs::path file(const std::string& sub) const {
    fs::create_directories(path / sub);
    return path / sub / "mls.secret";
  }
};

json::Json read_plain(const fs::path& p) {
  SecretBytes b = devicekey::open_sealed(p);
  return json::parse(std::string(b.begin(), b.end()));
}

void write_plain(const fs::path& p, const std::string& text) { devicekey::write_sealed(p, Bytes(text.begin(), text.end())); }

}  // namespace

TEST(MlsState, FreshStateIsWrittenAtOnce) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  auto doc = read_plain(d.file());
  std::string text = json::dump(doc);
  EXPECT_EQ(text.find("{\"identity\":\"u:d1\",\"signer_public\":["), 0u);
  EXPECT_EQ(doc["signer_public"].size(), 32u);
  ASSERT_EQ(doc["values"].size(), 1u);
  Bytes pub;
  for (auto& n : doc["signer_public"]) pub.push_back(n.get<std::uint8_t>());
  EXPECT_EQ(pub, s->signer.public_key);
  EXPECT_EQ(base64::decode_std(doc["values"][0][0].get<std::string>()), signer_key(pub, kSignatureEd25519));
}

TEST(MlsState, ReopenKeepsEveryEntry) {
  Dir d;
  Bytes pub;
  {
    auto s = open(d.file(), "u:d1");
    create_group(*s, group_id_of("c1"));
    persist(*s);
    pub = s->signer.public_key;
  }
  auto a = open(d.file(), "u:d1");
  auto b = open(d.file(), "u:d1");
  EXPECT_EQ(a->signer.public_key, pub);
  EXPECT_EQ(a->storage.entries, b->storage.entries);
  EXPECT_EQ(a->storage.entries.size(), 2u);
  // Stored but not loaded since the open: no GroupInfo yet.
  EXPECT_EQ(error_of([&] { export_group_info(*a, group_id_of("c1")); }), "no group");
  EXPECT_EQ(load_group(*a, group_id_of("c1")).epoch(), 0u);
  EXPECT_NO_THROW(export_group_info(*a, group_id_of("c1")));
  EXPECT_EQ(error_of([&] { load_group(*a, group_id_of("c2")); }), "not in the MLS group of this conversation");
}

TEST(MlsState, UnreadableFileIsReplaced) {
  Dir d;
  {
    std::ofstream(d.file()) << "garbage";
  }
  auto s = open(d.file(), "u:d1");
  EXPECT_EQ(read_plain(d.file())["identity"], "u:d1");
}

TEST(MlsState, RefusedFilesStayUnchanged) {
  struct Case {
    const char* name;
    std::string plaintext;  // empty: written by another identity
    std::string error;
  };
  const Case cases[] = {
      {"other identity", "", "the MLS state belongs to another identity"},
      {"repeated identity", "{\"identity\":\"u:d1\",\"identity\":\"u:d1\",\"signer_public\":[],\"values\":[]}",
       "MLS state damaged"},
      {"missing values", "{\"identity\":\"u:d1\",\"signer_public\":[]}", "MLS state damaged"},
      {"bad base64", "{\"identity\":\"u:d1\",\"signer_public\":[],\"values\":[[\"!!\",\"AA==\"]]}", ""},
      {"no signer", "{\"identity\":\"u:d1\",\"signer_public\":[1,2],\"values\":[]}", "MLS signature key missing"},
  };
  for (const auto& c : cases) {
    Dir d;
    if (c.plaintext.empty())
      open(d.file(), "u:other");
    else
      write_plain(d.file(), c.plaintext);
    SecretBytes before = devicekey::open_sealed(d.file());
    std::string err = error_of([&] { open(d.file(), "u:d1"); });
    EXPECT_FALSE(err.empty()) << c.name;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(devicekey::open_sealed(d.file()) == before) << c.name;
  }
}

TEST(MlsState, ForgetAndClosed) {
  Dir d;
  auto s = open(d.file(), "u:d1");
  EXPECT_NO_THROW(forget_group(*s, group_id_of("none")));
  create_group(*s, group_id_of("c1"));
  persist(*s);
  forget_group(*s, group_id_of("c1"));
  EXPECT_EQ(read_plain(d.file())["values"].size(), 1u);
  EXPECT_EQ(error_of([&] { load_group(*s, group_id_of("c1")); }), "not in the MLS group of this conversation");

  s->closed = true;
  fs::remove(d.file());
  create_group(*s, group_id_of("c2"));
  persist(*s);
  EXPECT_FALSE(fs::exists(d.file()));
}

TEST(MlsState, JoinRefusesWhatIsNotAGroupInfo) {
  Dir d;
  auto a = open(d.file("a"), "u:da");
  auto b = open(d.file("b"), "u:db");
  Group& g = create_group(*a, group_id_of("c1"));
  Bytes msg = g.encrypt(a->me(), Bytes{1});
  EXPECT_EQ(error_of([&] { join_external(*b, group_id_of("c1"), msg); }), "not a GroupInfo");
  EXPECT_ANY_THROW(join_external(*b, group_id_of("c1"), Bytes{0, 1, 0}));
  // A GroupInfo of another conversation's group.
  std::string err = error_of([&] { join_external(*b, group_id_of("c2"), export_group_info(*a, group_id_of("c1"))); });
  EXPECT_EQ(err.rfind("external join: ", 0), 0u) << err;
}

TEST(MlsState, MembersOfDevicesMatchesWholeDeviceIds) {
  Dir d;
  auto a = open(d.file("a"), "u:d1");
  auto b = open(d.file("b"), "u:xd1");
  auto c = open(d.file("c"), "u:d1x");
  Bytes id = group_id_of("c1");
  create_group(*a, id);
  auto [cb, ib] = join_external(*b, id, export_group_info(*a, id));
  auto [cc, ic] = join_external(*c, id, ib);
  const Group& g = load_group(*c, id);
  auto found = members_of_devices(g, {"d1"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(credential_identity(found[0].credential), "u:d1");
  EXPECT_EQ(members_of_devices(g, {"d1x", "xd1"}).size(), 2u);
  Credential bad;
  bad.identity = {0xff, 0xfe};
  EXPECT_FALSE(credential_identity(bad).has_value());
}
