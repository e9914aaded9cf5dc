// Network-namespace test harness with a real WireGuard server.
//
// A TestNet creates, for one test:
//   - a network namespace "kortest<N>-<pid>" and a veth pair: "kth<N>" in the
//     root namespace with 198.18.<N>.1/24, "ktn<N>" inside with 198.18.<N>.2/24
//     (<N> is free among all running harnesses, chosen under a lock file);
//   - a wireguard-go server interface "kw<N>" inside the namespace, listening
//     on UDP 51820, with the tunnel address 198.19.<N>.1/24.
// The server is reachable from the root namespace at endpoint()
// ("198.18.<N>.2:51820"); clients take tunnel addresses from
// next_client_address() (198.19.<N>.2, .3, ...) and are added with add_peer.
//
// Every external command runs with a time limit. The destructor kills every
// child it started (spawned programs and wireguard-go) and removes the
// namespace and the veth pair, also after a failed assertion. Namespaces
// left behind by a crashed test process are removed by the next harness.
// Only addresses in 198.18.0.0/15 are used. Needs root: see have_root().
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kor::testnet {

// True when running as root (tests skip with GTEST_SKIP otherwise).
bool have_root();
// The message tests use when they skip.
inline constexpr const char* kNeedRoot = "needs root (network namespaces and wireguard-go)";

struct KeyPair {
  std::string private_key;  // base64
  std::string public_key;   // base64
};
// Runs the current thread inside a named network namespace for its
// lifetime (for servers bound inside it); throws when it cannot enter.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int self_ = -1;
};

KeyPair generate_keypair();  // wg genkey / wg pubkey
std::string generate_psk();  // wg genpsk

// Result of a finished command.
struct CommandResult {
  int status = -1;  // exit code, -1 when killed or timed out
  std::string output;  // stdout
};
// Runs argv (searched in PATH) with a time limit; stdin from `input`.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10),
                          const std::string& input = "");
// Same, failing with std::runtime_error (command line and output) on a non-zero status.
std::string check_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(10), const std::string& input = "");

// A child process; killed (SIGKILL) and reaped when the handle goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { kill(); }
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal`, waits up to `limit` for the exit, then SIGKILL.
  void stop(int signal, std::chrono::milliseconds limit);
  void kill();

 private:
  pid_t pid_ = -1;
};

// Runs argv (searched in PATH) in the caller's own namespace, output to `log`
// (appended; /dev/null when empty).
Child spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    const std::string& log = "");

// The helper program with the test services (echo, bulk sender, sink), see peer.cpp.
std::string peer_program();

// What a long-lived harness keeps across restarts (the local server): a
// fixed subnet number and the server's WireGuard keys.
struct TestNetOptions {
  std::optional<int> subnet;  // 1..250
  std::optional<KeyPair> server_keys;
};

class TestNet {
 public:
  TestNet() : TestNet(TestNetOptions{}) {}
  explicit TestNet(const TestNetOptions& options);
  ~TestNet();
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  const std::string& ns_name() const { return ns_; }
  const std::string& server_public_key() const { return server_keys_.public_key; }
  const KeyPair& server_keys() const { return server_keys_; }
  std::string endpoint() const;               // "198.18.N.2:51820"
  std::string server_tunnel_address() const; // "198.19.N.1"
  std::string host_veth_address() const;      // "198.18.N.1" (root namespace side)
  std::string ns_veth_address() const;        // "198.18.N.2"
  std::string wg_interface() const;           // "kwN"
  int subnet() const { return n_; }
  // A fresh client tunnel address "198.19.N.k" (k = 2, 3, ...).
  std::string next_client_address();

  // Adds (or updates) a peer of the server with allowed IP `allowed_ip`/32.
  void add_peer(const std::string& public_key, const std::string& psk, const std::string& allowed_ip);
  void remove_peer(const std::string& public_key);
  // The endpoint ("ip:port") the server last saw for a peer, if any.
  std::optional<std::string> peer_endpoint(const std::string& public_key);

  // Seconds since 1970 of the last completed handshake with a peer (0: none).
  long long latest_handshake(const std::string& public_key);

  // Kills wireguard-go and starts it again with the same key and peers. With
  // `server_initiates`, peers whose endpoint was known get it back with a
  // persistent keepalive, so that the server starts the next handshake.
  void restart_wireguard(bool server_initiates = false);

  // Runs argv inside the namespace with the extra environment ("K=V").
  Child spawn_in_ns(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Runs a command inside the namespace and waits for it (time-limited).
  CommandResult exec_in_ns(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Packet loss (percent) and reordering (percent) with tc netem on both ends
  // of the veth pair; (0, 0) removes it. False when the kernel has no netem
  // (use an ImpairedRelay instead); other failures throw.
  bool set_netem(double loss_percent, double reorder_percent);

  // Waits until something listens on the TCP or UDP port inside the namespace.
  void wait_listening(const std::string& proto, int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

  // A directory for files of this test (removed with the harness).
  const std::string& dir() const { return dir_; }

 private:
  void start_wireguard();
  void teardown();

  int n_ = -1;
  std::string ns_;
  std::string dir_;
  KeyPair server_keys_;
  Child wireguard_;
  int next_client_ = 2;
  struct Peer {
    std::string psk;
    std::string allowed_ip;
  };
  std::map<std::string, Peer> peers_;
};

// A UDP relay on 127.0.0.1 in front of a server endpoint that drops,
// reorders and delays datagrams in both directions, for kernels without
// netem. `delay` is added in each direction (a round trip gains twice it).
// Point the client at endpoint(); runs on its own thread until destroyed.
class ImpairedRelay {
 public:
  ImpairedRelay(const std::string& upstream, double loss_percent, double reorder_percent, unsigned seed = 1,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~ImpairedRelay();
  ImpairedRelay(const ImpairedRelay&) = delete;
  ImpairedRelay& operator=(const ImpairedRelay&) = delete;
  std::string endpoint() const;  // "127.0.0.1:port"
  // Processor time the relay's thread has used so far, in seconds: near
  // the time passed, the relay itself sets the rate of what goes through.
  double busy_seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kor::testnet
