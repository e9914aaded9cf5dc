// Attachments: chunk encryption and decryption throughput against
// `openssl speed -evp aes-256-gcm` with 16 KiB blocks, measured in the same
// run (goal: at least 0.8x), and a 1 GiB file sent and received through the
// real tunnel with the peak memory of the sending and receiving process
// above its idle state (goal: under 64 MiB); the test server runs in
// another process so that its buffers do not count. The second part needs root (a network namespace) and is skipped
// without.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "attachments/chunks.hpp"
#include "attachments/transfer.hpp"
#include "kor_test/messaging_org.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "kor_tunnel_link.hpp"

using namespace kor;
using namespace kor::attachments;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes per second of OpenSSL's own AES-256-GCM with 16 KiB blocks.
double openssl_rate() {
  FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 -mr 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (std::fgets(line, sizeof line, p)) {
    // "+F:<n>:AES-256-GCM:<bytes per second>"
    if (std::strncmp(line, "+F:", 3) == 0) {
      const char* last = std::strrchr(line, ':');
      if (last) rate = std::strtod(last + 1, nullptr);
    }
  }
  ::pclose(p);
  return rate;
}

// Bytes per second of sealing (or opening) whole 4 MiB chunks for ~3 s.
double chunk_rate(bool seal) {
  Layout layout = Layout::of(4 * kChunkSize);
  FileKey key = new_file_key();
  std::vector<std::uint8_t> plain(kChunkSize, 0x42), stored(kStoredChunkSize);
  seal_chunk(key, layout, 1, plain.data(), plain.size(), stored.data());
  std::uint64_t bytes = 0;
  auto start = Clock::now();
  do {
    for (int i = 0; i < 8; ++i) {
      if (seal)
        seal_chunk(key, layout, 1, plain.data(), plain.size(), stored.data());
      else
        open_chunk(key, layout, 1, stored.data(), stored.size(), plain.data());
      bytes += kChunkSize;
    }
  } while (seconds_since(start) < 3);
  return static_cast<double>(bytes) / seconds_since(start);
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0 && line[std::strlen(key)] == ':') return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void throughput() {
  double ref = openssl_rate();
  double enc = chunk_rate(true), dec = chunk_rate(false);
  std::printf("attachment chunk crypto (4 MiB chunks) vs openssl speed -evp aes-256-gcm, 16 KiB blocks\n");
  std::printf("  openssl            %9.1f MB/s\n", ref / 1e6);
  std::printf("  encrypt            %9.1f MB/s   ratio %.2fx (goal >= 0.8x)\n", enc / 1e6, ref > 0 ? enc / ref : 0);
  std::printf("  decrypt            %9.1f MB/s   ratio %.2fx (goal >= 0.8x)\n", dec / 1e6, ref > 0 ? dec / ref : 0);
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct Account {
  std::filesystem::path profile;
  session::SessionUser user;
  std::string token;
};

// Runs in a process of its own, so that the test server's buffers (in the
// parent) do not count: Alice sends 1 GiB, Bob receives it.
int transfer_gibibyte(const Account& a, const Account& b, const std::string& conv) {
  auto open = [](const Account& acc) {
    auto conn = session::Connection::open(acc.profile, session::kor_tunnel_starter());
    conn->set_token(acc.token);
    conn->set_user(acc.user);
    return messenger::Messenger::open(conn, acc.profile);
  };
  auto alice = open(a), bob = open(b);
  long idle = status_kib("VmRSS");
  reset_peak();
  std::uint64_t produced = 0;
  auto source = [&](std::uint8_t* buf, std::size_t n) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kGiB - produced));
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<std::uint8_t>((produced + i) * 2654435761u >> 13);
    produced += k;
    return k;
  };
  auto t0 = Clock::now();
  messenger::ChatMessage sent = upload(*alice, conv, "big.bin", kGiB, source, "", std::nullopt, {});
  double up = seconds_since(t0);
  bob->sync(false);
  std::uint64_t received = 0;
  auto t1 = Clock::now();
  download(*bob, conv, sent.id, [&](const std::uint8_t*, std::size_t n) { received += n; }, {});
  double down = seconds_since(t1);
  long peak = status_kib("VmHWM");
  std::printf("1 GiB through the tunnel (two devices in one client process; the server runs apart)\n");
  std::printf("  send               %9.1f MB/s\n", kGiB / up / 1e6);
  std::printf("  receive            %9.1f MB/s   %s\n", kGiB / down / 1e6,
              received == kGiB ? "complete, fingerprint checked" : "SHORT");
  std::printf("  peak memory above idle: %.1f MiB (goal < 64 MiB)\n", (peak - idle) / 1024.0);
  return received == kGiB ? 0 : 1;
}

void one_gibibyte() {
  if (!testnet::have_root()) {
    std::printf("1 GiB through the tunnel: skipped (%s)\n", testnet::kNeedRoot);
    return;
  }
  testmsg::MessagingOrg org;
  org.with_state([](orgserver::State& st) { st.policies["max_upload_mb"] = 2048; });
  std::string alice_id = org.api.add_user("alice", "Alice", "pw"), bob_id = org.api.add_user("bob", "Bob", "pw");
  Account a{org.enroll("dev-a", org.files.path / "a"), {alice_id, "alice", "Alice"}, ""};
  Account b{org.enroll("dev-b", org.files.path / "b"), {bob_id, "bob", "Bob"}, ""};
  std::string conv;
  {
    auto ca = org.sign_in(a.profile, alice_id), cb = org.sign_in(b.profile, bob_id);
    a.token = *ca->token();
    b.token = *cb->token();
    auto alice = messenger::Messenger::open(ca, a.profile);
    auto bob = messenger::Messenger::open(cb, b.profile);
    conv = alice->create_conversation("direct", "", "", {bob_id});
    bob->sync(false);
    alice->sync(false);
  }  // both saved; their tunnels stopped
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(transfer_gibibyte(a, b, conv));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("1 GiB through the tunnel: FAILED\n");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  throughput();
  one_gibibyte();
  return 0;
}
