// Throughput of application messages and the cost of external joins and
// removal commits as groups grow; the goal line `mls-encrypt-vs-sign`: a
// 1 KiB application message against one Ed25519 signature of 1 KiB by
// OpenSSL with a ready key (goal <= 1.5).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include <openssl/evp.h>

#include "goal.hpp"
#include "mls/crypto.hpp"
#include "mls/group.hpp"
#include "util/ossl.hpp"

using namespace kor;
using namespace kor::mls;

namespace {

Identity make_identity(const std::string& name) {
  Identity id;
  id.signature_priv = random_secret(32);
  id.signature_pub = ed25519_public(id.signature_priv);
  id.signer = std::make_shared<const Ed25519Signer>(id.signature_priv);  // kept, as the MLS state keeps it
  id.credential.identity = Bytes(name.begin(), name.end());
  return id;
}

const Bytes kGroupId = {'b', 'e', 'n', 'c', 'h'};

// A group of n members built by a chain of external joins. The last two
// joiners (or the creator and the one joiner) hold the current epoch.
struct Fixture {
  Identity last_id, prev_id;
  Group last, prev;
};

Fixture build(std::uint32_t n) {
  Identity creator = make_identity("u0:d0");
  Group g = Group::create(kGroupId, creator);
  Identity prev_id = creator;
  Group prev = g;
  Identity cur_id = creator;
  Group cur = g;
  for (std::uint32_t i = 1; i < n; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'u');
    name += ":d";
    name += std::to_string(i);
    Identity id = make_identity(name);
    auto info = decode<MlsMessage>(cur.group_info(cur_id)).group_info;
    auto [joined, commit] = Group::join_external(info, id);
    if (i == n - 1) {
      // The member before the last one follows the last commit.
      Received r = cur.process(decode<MlsMessage>(commit));
      cur.merge_staged_commit(r);
    }
    prev = std::move(cur);
    prev_id = cur_id;
    cur = std::move(joined);
    cur_id = id;
  }
  return {cur_id, prev_id, std::move(cur), std::move(prev)};
}

Fixture& fixture(std::uint32_t n) {
  static std::map<std::uint32_t, Fixture> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, build(n)).first;
  return it->second;
}

void BM_EncryptApplication1KiB(benchmark::State& st) {
  Fixture f = fixture(2);
  Bytes msg(1024, 0x61);
  for (auto _ : st) benchmark::DoNotOptimize(f.last.encrypt(f.last_id, msg));
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * 1024);
}

void BM_DecryptApplication1KiB(benchmark::State& st) {
  Fixture f = fixture(2);
  Bytes msg(1024, 0x62);
  std::vector<MlsMessage> batch;
  size_t next = 0;
  for (auto _ : st) {
    if (next == batch.size()) {
      st.PauseTiming();
      batch.clear();
      for (int i = 0; i < 500; ++i) batch.push_back(decode<MlsMessage>(f.prev.encrypt(f.prev_id, msg)));
      next = 0;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(f.last.process(batch[next++]));
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * 1024);
}

void BM_ExternalJoin(benchmark::State& st) {
  Fixture& f = fixture(static_cast<std::uint32_t>(st.range(0)));
  auto info = decode<MlsMessage>(f.last.group_info(f.last_id)).group_info;
  Identity joiner = make_identity("uj:dj");
  for (auto _ : st) benchmark::DoNotOptimize(Group::join_external(info, joiner));
}

void BM_RemovalCommit(benchmark::State& st) {
  Fixture& f = fixture(static_cast<std::uint32_t>(st.range(0)));
  Group g = f.last;
  std::uint32_t victim = f.prev.own_leaf();
  for (auto _ : st) {
    benchmark::DoNotOptimize(g.commit_remove(f.last_id, {victim}));
    g.merge_pending_commit();
    st.PauseTiming();
    g = f.last;
    st.ResumeTiming();
  }
}

void BM_ProcessRemovalCommit(benchmark::State& st) {
  Fixture& f = fixture(static_cast<std::uint32_t>(st.range(0)));
  if (st.range(0) < 3) {
    st.SkipWithError("needs a third member");
    return;
  }
  // The last joiner removes the creator; the member before it processes the commit.
  Group sender = f.last;
  Group receiver = f.prev;
  std::uint32_t victim = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto commit = decode<MlsMessage>(sender.commit_remove(f.last_id, {victim}));
    sender.clear_pending_commit();
    st.ResumeTiming();
    Received r = receiver.process(commit);
    receiver.merge_staged_commit(r);
    st.PauseTiming();
    receiver = f.prev;
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_EncryptApplication1KiB);
BENCHMARK(BM_DecryptApplication1KiB);
BENCHMARK(BM_ExternalJoin)->Arg(2)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemovalCommit)->Arg(2)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessRemovalCommit)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// An extension list of n distinct empty extensions, as a GroupInfo or a leaf
// node may carry it: the repeat check must stay linear in n.
static void BM_DecodeExtensionList(benchmark::State& state) {
  Writer inner;
  for (std::int64_t t = 0; t < state.range(0); ++t) {
    inner.u16(static_cast<std::uint16_t>(t));
    inner.vec(Bytes{});
  }
  Writer w;
  w.vec(inner.bytes());
  const Bytes data = w.take();
  for (auto _ : state) {
    Reader r(data);
    std::vector<Extension> v;
    read(r, v);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeExtensionList)->Arg(1024)->Arg(8192)->Arg(65535)->Complexity(benchmark::oN);

namespace {

void encrypt_goal() {
  Fixture f = fixture(2);
  const Bytes msg(1024, 0x61);
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, f.last_id.signature_priv.data(), 32));
  auto openssl_sign = [&] {
    ossl::MdCtx c(EVP_MD_CTX_new());
    std::uint8_t sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(c.get(), sig, &len, msg.data(), msg.size()) != 1)
      std::abort();
    benchmark::DoNotOptimize(sig);
  };
  auto r = bench::alternate(21, 200, [&] { benchmark::DoNotOptimize(f.last.encrypt(f.last_id, msg)); },
                            openssl_sign);
  std::printf("1 KiB application message: encrypt %.1f us, one Ed25519 signature of 1 KiB %.1f us\n",
              r.measured * 1e6, r.reference * 1e6);
  bench::print_goal("mls-encrypt-vs-sign", r.measured / r.reference);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  encrypt_goal();
  return 0;
}
