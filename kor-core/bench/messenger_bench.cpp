// The local message store and the intake: saving stores of growing size
// (against a plain sealed write of the same size), the search over 100 000
// messages, and intake of 1 000 messages of one conversation (decrypt,
// store, save) from the test server on loopback. Goal lines: `intake-rate`
// (messages per second of a page of 100, goal >= 3000) and `send-vs-fsync`
// (the local half of sending one message against one 4 KiB write and flush,
// goal <= 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "goal.hpp"
#include "messenger/messenger.hpp"
#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "orgserver.hpp"
#include "session/connection.hpp"
#include "session/http.hpp"
#include "tpm/devicekey.hpp"
#include "tpm/sealed.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::messenger;
namespace fs = std::filesystem;

namespace {

struct TempTree {
  fs::path path;
  TempTree() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kor-bench-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<session::Connection> offline() {
  enroll::DeviceState d;
  d.device_id = "d1";
  auto c = std::make_shared<session::Connection>(d, nullptr, session::HttpClient(), session::HttpClient(), "");
  c->set_user(session::SessionUser{"u1", "me", "Me"});
  return c;
}

const char* kWords[] = {"report", "meeting", "budget", "café", "déjà", "review", "lunch", "plan",
                        "release", "École", "merci", "deadline", "draft", "numbers", "team", "ok"};

// A store of `n` messages in 50 conversations, with realistic bodies.
void fill(Messenger& m, size_t n) {
  std::mt19937 rng(7);
  m.with_store_mut([&](LocalStore& s) {
    for (size_t c = 0; c < 50; ++c) {
      auto& conv = s.conversations["conv-" + std::to_string(c)];
      ConversationInfo info;
      info.id = "conv-" + std::to_string(c);
      info.kind = "channel";
      info.name = "Channel " + std::to_string(c);
      info.epoch = 1;
      info.members = {Member{"u1", "me", "Me", "member", 0, {}}, Member{"u2", "ann", "Ann", "member", 0, {}}};
      conv.info = info;
    }
    for (size_t i = 0; i < n; ++i) {
      auto& conv = s.conversations["conv-" + std::to_string(i % 50)];
      ChatMessage msg;
      msg.id = std::to_string(1000000000 + i) + "abcdef0123456789abcdef";
      msg.seq = static_cast<std::int64_t>(i + 1);
      msg.sender_user = i % 3 ? "u2" : "u1";
      msg.sender_name = i % 3 ? "Ann" : "Me";
      for (int w = 0; w < 8; ++w) {
        if (w) msg.body += ' ';
        msg.body += kWords[rng() % std::size(kWords)];
      }
      msg.sent_at = 1700000000000 + static_cast<std::int64_t>(i) * 1000;
      msg.mine = i % 3 == 0;
      msg.verified = true;
      conv.messages.push_back(std::move(msg));
    }
  });
}

void BM_SaveStore(benchmark::State& state) {
  TempTree t;
  auto m = Messenger::open(offline(), t.path);
  fill(*m, static_cast<size_t>(state.range(0)));
  for (auto _ : state) m->save();
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(fs::file_size(t.path / "messages.secret"));
}
BENCHMARK(BM_SaveStore)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The store's own share of a save of 100 000 messages: its JSON text.
void BM_Serialize100k(benchmark::State& state) {
  TempTree t;
  auto m = Messenger::open(offline(), t.path);
  fill(*m, 100000);
  for (auto _ : state) benchmark::DoNotOptimize(m->with_store([](const LocalStore& s) { return s.serialize(); }));
}
BENCHMARK(BM_Serialize100k)->Unit(benchmark::kMillisecond);

// The reference for the saves: sealing and writing 25 MB, the size of the
// 100 000-message store, on the same disk in the same run.
void BM_WriteSealed25M(benchmark::State& state) {
  TempTree t;
  Bytes data(25000000, 'a');
  for (auto _ : state) devicekey::write_sealed(t.path / "x.secret", data);
}
BENCHMARK(BM_WriteSealed25M)->Unit(benchmark::kMillisecond);

void BM_Search100k(benchmark::State& state) {
  TempTree t;
  auto m = Messenger::open(offline(), t.path);
  fill(*m, 100000);
  size_t hits = 0;
  for (auto _ : state) {
    auto found = m->search("ecole budget");
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Search100k)->Unit(benchmark::kMillisecond);

// Bob's messenger against the test server on loopback, in Alice's group,
// with `waiting` messages of Alice on the server.
struct Loopback {
  TempTree t;
  orgserver::OrgServer server;
  std::shared_ptr<Messenger> bob;
  const std::string conv = "bench";
  const Bytes gid = mls::group_id_of(conv);
  Bytes snapshot;  // Bob's group before the messages
  std::string alice_id;

  explicit Loopback(int waiting) {
    server.start();
    std::string bob_id = server.add_user("bob", "Bob", "pw");
    alice_id = server.add_user("alice", "Alice", "pw");
    auto key = devicekey::SecureEnclaveKey::create(devicekey::SeKeyKind::Signing);
    enroll::DeviceState d;
    d.device_id = "dev-b";
    session::ServerTarget target{server.name(), net::SocketAddress{"127.0.0.1", server.port()}};
    auto client = session::api_client(server.ca_pem(), server.issue_device_certificate(key->public_key(), "dev-b"),
                                      key, target, 30);
    auto conn = std::make_shared<session::Connection>(d, nullptr, client, client, session::base_url(target));
    conn->set_token(server.open_session(bob_id, "dev-b"));
    conn->set_user(session::SessionUser{bob_id, "bob", "Bob"});
    fs::create_directories(t.path / "bob");
    bob = Messenger::open(conn, t.path / "bob");

    auto alice = mls::open(t.path / "alice.secret", alice_id + ":dev-a");
    mls::Group& group = mls::create_group(*alice, gid);
    Bytes commit = bob->with_mls([&](mls::MlsState& s) {
      return mls::join_external(s, gid, mls::export_group_info(*alice, gid)).first;
    });
    group.merge_staged_commit(group.process(mls::decode<mls::MlsMessage>(commit)));
    snapshot = bob->with_mls([&](mls::MlsState& s) { return mls::load_group(s, gid).serialize(); });
    std::lock_guard lock(server.state().mu);
    orgserver::Conversation& c = server.state().messaging.conversations[conv];
    c.id = conv;
    c.kind = "channel";
    c.members = {alice_id, bob_id};
    c.epoch = 1;
    for (int i = 0; i < waiting; ++i) {
      std::string p = R"({"body":"message number )" + std::to_string(i) + R"( with some text","expires_in":null,"id":")" +
                      std::to_string(i) + R"(","ts":1700000000000,"type":"text","v":1})";
      Bytes wire = group.encrypt(alice->me(), Bytes(p.begin(), p.end()));
      c.messages.push_back({++c.last_seq, "application", alice_id, "dev-a", base64::encode_std(wire)});
    }
  }
  ~Loopback() { server.stop(); }

  // Bob as he was before the messages: his group and no stored conversation.
  void rewind() {
    bob->with_mls([&](mls::MlsState& s) { s.groups[gid] = mls::Group::deserialize(snapshot); });
    bob->with_store_mut([&](LocalStore& s) { s.conversations.erase(conv); });
  }
};

// Every iteration restores Bob's group and store, then takes 1 000 messages.
void BM_Intake1000(benchmark::State& state) {
  Loopback l(1000);
  for (auto _ : state) {
    state.PauseTiming();
    l.rewind();
    state.ResumeTiming();
    l.bob->fetch_messages(l.conv);
    l.bob->save();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Intake1000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One 4 KiB write and flush of a file in `dir`: the reference of the durable saves.
void write_and_flush(const fs::path& file) {
  static const std::string block(4096, 'r');
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
}

// Messages per second of a page of 100 messages through the real intake,
// with its durable saves (goal >= 3000).
void intake_goal() {
  Loopback l(100);
  std::vector<double> rates;
  for (int round = 0; round < 15; ++round) {
    l.rewind();
    rates.push_back(100 / bench::seconds_per_call(1, [&] { l.bob->fetch_messages(l.conv); }));
  }
  bench::print_goal("intake-rate", bench::median(rates));
}

// The local half of sending one message (keep it unsent, encrypt, the
// durable write, settle it) with 1 000 messages in the conversation, against
// one 4 KiB write and flush in the same folder (goal <= 2).
void send_goal() {
  Loopback l(0);
  l.bob->with_store_mut([&](LocalStore& s) {
    auto& c = s.conversations[l.conv];
    // Alice is listed, so her device is taken on at the first send.
    ConversationInfo info;
    info.id = l.conv;
    info.kind = "channel";
    info.epoch = 1;
    info.in_group = true;
    info.members = {Member{l.bob->user_id(), "bob", "Bob", "member", 0, {}},
                    Member{l.alice_id, "alice", "Alice", "member", 0, {}}};
    c.info = info;
    for (int i = 0; i < 1000; ++i) {
      ChatMessage m;
      m.id = std::to_string(1000000 + i) + "abcdef0123456789abcdef";
      m.seq = i + 1;
      m.sender_user = i % 2 ? "u2" : l.bob->user_id();
      m.sender_name = i % 2 ? "Alice" : "Bob";
      m.body = "a message of a usual length, with a few words " + std::to_string(i);
      m.sent_at = 1700000000000 + i;
      m.mine = i % 2 == 0;
      m.verified = true;
      c.messages.push_back(std::move(m));
    }
  });
  std::int64_t seq = 1000;
  auto send = [&] {
    const std::string id = new_message_id();
    const std::string payload = R"({"body":"hello","expires_in":null,"id":")" + id + R"(","ts":1,"type":"text","v":1})";
    l.bob->with_store_mut([&](LocalStore& s) {
      auto& c = s.conversations[l.conv];
      ChatMessage m;
      m.id = id;
      m.sender_user = l.bob->user_id();
      m.body = "hello";
      m.mine = true;
      m.verified = true;
      c.messages.push_back(std::move(m));
      c.unsent.push_back(Unsent::of(id, payload, 0));
    });
    auto out = l.bob->encrypt_for_post(l.conv, payload, &id);
    if (!out || out->waiting) std::abort();
    l.bob->settle_sent(l.conv, id, ++seq);
    l.bob->with_store_mut([&](LocalStore& s) {
      s.conversations[l.conv].messages.pop_back();  // the conversation stays at 1 000 messages
    });
  };
  const fs::path ref = l.t.path / "bob" / "reference.bin";
  auto r = bench::alternate(15, 10, send, [&] { write_and_flush(ref); });
  std::printf("send path with 1 000 stored messages %.2f ms, 4 KiB write and flush %.2f ms\n", r.measured * 1e3,
              r.reference * 1e3);
  bench::print_goal("send-vs-fsync", r.measured / r.reference);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  intake_goal();
  send_goal();
  return 0;
}
