// Arbitrary messages into a real group. The group is member A's stored state
// of a two-member group (group.state beside this file); the input is a list
// of MLSMessages, each after a two-byte big-endian length, processed in
// order as the app processes what the server delivers: protocol_info first,
// then process, and merge for a commit. A refused message leaves the group
// unchanged; nothing may fail other than by a kor::Error.
//
// KOR_FUZZ_WRITE_SEEDS=1 makes a fresh group and writes group.state and the
// seed inputs of this target and of the other MLS targets, then exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_support.hpp"
#include "mls/crypto.hpp"
#include "mls/group.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::mls;
namespace fs = std::filesystem;

namespace {

Bytes g_state;

Identity identity(const std::string& name) {
  Identity i;
  i.signature_priv = random_secret(32);
  i.signature_pub = ed25519_public(i.signature_priv);
  i.credential.identity = Bytes(name.begin(), name.end());
  return i;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes framed(std::initializer_list<const Bytes*> messages) {
  Bytes out;
  for (const Bytes* m : messages) {
    out.push_back(static_cast<std::uint8_t>(m->size() >> 8));
    out.push_back(static_cast<std::uint8_t>(m->size()));
    out.insert(out.end(), m->begin(), m->end());
  }
  return out;
}

Received deliver(Group& g, const Bytes& wire) {
  Received r = g.process(decode<MlsMessage>(wire));
  if (r.kind == Received::Kind::commit) g.merge_staged_commit(r);
  return r;
}

// A and B in one group at epoch 1; A's state is the fixture. Messages that
// A has not seen yet become seeds.
void write_seeds() {
  const fs::path here = KOR_FUZZ_DIR;
  const fs::path root = here.parent_path();
  const Bytes gid = text("conv-fuzz");
  Identity ia = identity("u1:da"), ib = identity("u2:db"), ic = identity("u3:dc");
  Group a = Group::create(gid, ia);
  Bytes info0 = a.group_info(ia);
  auto [b, join_b] = Group::join_external(decode<MlsMessage>(info0).group_info, ib);
  deliver(a, join_b);
  g_state = a.serialize();
  write_file(here / "group.state", g_state);

  Bytes hello = b.encrypt(ib, text("hello"));
  Bytes again = b.encrypt(ib, text("second message"));
  Bytes info1 = b.group_info(ib);
  auto [c, join_c] = Group::join_external(decode<MlsMessage>(info1).group_info, ic);
  Group b_after_c = b;
  deliver(b_after_c, join_c);
  Bytes from_c = c.encrypt(ic, text("from c"));
  Bytes remove_a = b.commit_remove(ib, {a.own_leaf()});

  const fs::path corpus = here / "corpus";
  write_file(corpus / "application", framed({&hello}));
  write_file(corpus / "two-applications-reversed", framed({&again, &hello}));
  write_file(corpus / "external-join-then-message", framed({&join_c, &from_c}));
  write_file(corpus / "removal-of-self", framed({&remove_a}));
  write_file(corpus / "replayed-join", framed({&join_b}));

  for (const char* name : {"mls-message", "mls-group-info", "mls-tree", "mls-state"}) fs::create_directories(root / name / "corpus");
  write_file(root / "mls-message/corpus/private-application", hello);
  write_file(root / "mls-message/corpus/public-commit", join_c);
  write_file(root / "mls-message/corpus/group-info", info1);
  write_file(root / "mls-group-info/corpus/one-member", info0);
  write_file(root / "mls-group-info/corpus/two-members", info1);
  for (const auto& e : decode<MlsMessage>(info1).group_info.extensions)
    if (e.type == kExtRatchetTree) write_file(root / "mls-tree/corpus/two-members", e.data);
  for (const auto& e : decode<MlsMessage>(c.group_info(ic)).group_info.extensions)
    if (e.type == kExtRatchetTree) write_file(root / "mls-tree/corpus/three-members", e.data);
  write_file(root / "mls-state/corpus/member-a", g_state);
  write_file(root / "mls-state/corpus/member-c", c.serialize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("KOR_FUZZ_WRITE_SEEDS")) {
    write_seeds();
    std::exit(0);
  }
  std::ifstream in(fs::path(KOR_FUZZ_DIR) / "group.state", std::ios::binary);
  g_state.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Group g = Group::deserialize(g_state);
  fuzz::Input in(data, size);
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    Bytes wire = in.chunk();
    MlsMessage m;
    try {
      m = decode<MlsMessage>(wire);
    } catch (const Error&) {
      continue;
    }
    auto info = protocol_info(m);
    if (!info || info->group_id != g.group_id() || info->epoch < g.epoch()) continue;
    const Bytes before = g.serialize();
    try {
      Received r = g.process(m);
      if (r.kind == Received::Kind::commit) {
        g.merge_staged_commit(r);
        fuzz::require(g.epoch() == r.epoch + 1, "a merged commit did not start the next epoch");
      }
    } catch (const Error&) {
      fuzz::require(g.serialize() == before, "a refused message changed the group");
    }
  }
  return 0;
}
