/*
 * Builds a throwaway network for tests: a veth pair between the host and a fresh network namespace
 * with wireguard-go running inside, set up through the ip and wg programs. Programs are started
 * through one fork helper, either run to their end with the output collected or kept as a Child.
 * TestNet derives its interface names and addresses from one subnet number, and its teardown also
 * cleans up after a failed construction. Apart from it, ImpairedRelay passes UDP datagrams between
 * a client and a server on its own thread, losing, delaying and reordering some of them.
 */
#include "netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace kor::testnet {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLockFile = "/run/kor-testnet.lock";
constexpr const char* kNetnsDir = "/var/run/netns";
constexpr int kListenPort = 51820;

// The full path is found before the fork, as the child calls execve, which does not search PATH.
// The fixed folders are tried last, for a PATH that lacks the sbin ones.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string full = std::string(d) + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  throw std::runtime_error("program not found: " + name);
}

// The pointers lead into args' own strings, so args must outlive the result and stay unchanged.
// The null at the end is what execve stops at.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user.
bool pid_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Keys reach wg through such a file and not as arguments, which other users can read in the
// process list. The mode 0600 applies when the file is created.
void write_secret_file(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  std::string c = content + "\n";
  if (::write(fd, c.data(), c.size()) != static_cast<ssize_t>(c.size())) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  ::close(fd);
}

// Forks and runs `path` with argv/envp, optionally inside a namespace and with
// stdin/stdout pipes. Only async-signal-safe calls happen in the child.
pid_t spawn(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env, int ns_fd,
            int in_fd, int out_fd, int err_fd) {
  // Both arrays are built before the fork, since allocating in the child could block on a lock
  // another thread held at that moment.
  auto av = c_argv(argv);
  auto ev = c_argv(env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The kernel kills the child when the thread that forked it ends, so a long-lived child must
    // be started from a thread that lives as long.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent id
    // shows that case.
    if (getppid() != parent) _exit(127);
    // In a process group of its own the child does not get the terminal's Ctrl-C meant for the
    // test.
    setpgid(0, 0);
    // Only the child changes its namespace. Exit status 126 means it could not enter, 127 that the
    // program could not be run.
    if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
    // dup2 makes copies that survive execve, while the close-on-exec originals vanish. Without an
    // input the child reads /dev/null and cannot wait on the terminal.
    if (in_fd >= 0) dup2(in_fd, 0);
    else {
      int dn = open("/dev/null", O_RDONLY);
      dup2(dn, 0);
    }
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    execve(path.c_str(), av.data(), ev.data());
    _exit(127);
  }
  return pid;
}

std::vector<std::string> current_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) env.push_back(x);
  return env;
}

// Removes namespaces of harnesses whose process is gone.
void reap_stale() {
  std::error_code ec;
  if (!fs::is_directory(kNetnsDir, ec)) return;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    // A name such as "kortest12-3456" holds the subnet 12 and the owner's process id 3456. The
    // dash is at 9, so substr(7, 2) gives "12" and the host's interface is "kth12".
    std::string name = entry.path().filename();
    if (name.rfind("kortest", 0) != 0) continue;
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    pid_t owner = std::atoi(name.c_str() + dash + 1);
    if (pid_alive(owner)) continue;
    // The processes inside are killed first, because a namespace lives on while a process is still
    // in it, even after its name is deleted.
    auto pids = run_command({"ip", "netns", "pids", name}, 5s);
    std::stringstream ss(pids.output);
    pid_t p;
    while (ss >> p) ::kill(p, SIGKILL);
    run_command({"ip", "netns", "del", name}, 5s);
    // The host's end usually disappears with its peer in the namespace; this covers one left
    // behind, and a failure is ignored.
    run_command({"ip", "link", "del", "kth" + name.substr(7, dash - 7)}, 5s);
  }
}

}  // namespace

bool have_root() { return geteuid() == 0; }

// Runs a program to its end and returns its exit status with stdout and stderr mixed in one text.
// One time limit covers both reading and waiting; past it the program is killed, the status is -1
// and the output so far is kept.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::string& input) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid;
  try {
    pid = spawn(find_program(argv.at(0)), argv, current_env({}), -1, in[0], out[1], out[1]);
  } catch (...) {
    for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(in[0]);
  // The input is written before any output is read, so it has to be short enough for the pipe's
  // buffer, as a key is. Closing the pipe afterwards gives the program its end of input.
  if (!input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);
  CommandResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool eof = false;
  // The output ends when the last holder of the writing end closes it, which is why the parent's
  // own copy was closed above.
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out[0], POLLIN, 0};
    if (::poll(&pfd, 1, 50) > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) r.output.append(buf, static_cast<std::size_t>(n));
      else eof = true;
    }
  }
  ::close(out[0]);
  int status = 0;
  for (;;) {
    // A program may close its output and run on, so the wait polls too and stays under the same
    // deadline.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.status = -1;
      return r;
    }
    std::this_thread::sleep_for(5ms);
  }
  // A program ended by a signal has no exit code and also reports -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The arguments become part of the error text, so secrets belong in the input or in a file;
// generate_keypair passes the private key that way.
std::string check_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::string& input) {
  auto r = run_command(argv, limit, input);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + cmd + ": " + r.output);
  }
  return r.output;
}

KeyPair generate_keypair() {
  KeyPair k;
  k.private_key = trim(check_command({"wg", "genkey"}));
  k.public_key = trim(check_command({"wg", "pubkey"}, 10s, k.private_key + "\n"));
  return k;
}

std::string generate_psk() { return trim(check_command({"wg", "genpsk"})); }

// ---- Child ----

Child& Child::operator=(Child&& o) noexcept {
  // The process held so far is killed before the new one is taken over, and the source is set to
  // -1, so that just one Child kills and reaps a process.
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Asking also reaps: once waitpid has collected the process, its id may be given to another one,
// so pid_ is cleared and later signals cannot hit a stranger.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Gives the process until the limit to end by itself, looking every 10 ms, and then falls back to
// SIGKILL.
void Child::stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return;
    std::this_thread::sleep_for(10ms);
  }
  kill();
}

// The wait needs no limit because SIGKILL cannot be caught, and it leaves no zombie behind.
void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The log is opened for appending, so a program started again adds to its earlier output. The
// parent closes its descriptor after the fork, as the child has its own copy.
Child spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  int logfd = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid;
  try {
    pid = spawn(find_program(argv.at(0)), argv, current_env(env), -1, -1, logfd, logfd);
  } catch (...) {
    if (logfd >= 0) ::close(logfd);
    throw;
  }
  if (logfd >= 0) ::close(logfd);
  return Child(pid);
}

std::string peer_program() { return KOR_TESTNET_PEER; }

// ---- TestNet ----

TestNet::TestNet(const TestNetOptions& options) {
  if (!have_root()) throw std::runtime_error(kNeedRoot);
  ::mkdir(kNetnsDir, 0755);
  char tmpl[] = "/tmp/kor-testnet-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The lock covers this first block only: choosing a subnet and creating its namespace and link.
  // Once those exist other harnesses see the number as taken, so the slower start of WireGuard
  // runs unlocked. Both blocks call teardown themselves because the destructor does not run when a
  // constructor throws.
  try {
    int lock = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::runtime_error("cannot open the harness lock file");
    struct Unlock {
      int fd;
      ~Unlock() {
        flock(fd, LOCK_UN);
        ::close(fd);
      }
    } unlock{lock};
    // The lock is tried 300 times at 50 ms, about 15 seconds in all, and then the set-up goes on.
    for (int i = 0; i < 300 && flock(lock, LOCK_EX | LOCK_NB) != 0; ++i) std::this_thread::sleep_for(50ms);
    reap_stale();
    std::error_code ec;
    // Subnets above kAutoSubnets are only ever asked for by number (the local
    // server and the tests that start it); a harness that picks its own stays
    // below them, so a named one is never found taken by a passing test.
    constexpr int kAutoSubnets = 225;
    // The process id spreads harnesses over the range: 1000 % 225 is 100, so the search tries 101,
    // 102 and on to 225, then 1 to 100. A named subnet 240 starts at 239 and yields just 240.
    // Named numbers must lie in 1 to 250, since the modulo would turn 251 into 1.
    int start = options.subnet ? *options.subnet - 1 : static_cast<int>(getpid() % kAutoSubnets);
    for (int i = 0; i < (options.subnet ? 1 : kAutoSubnets) && n_ < 0; ++i) {
      int cand = 1 + (start + i) % (options.subnet ? 250 : kAutoSubnets);
      if (fs::exists("/sys/class/net/kth" + std::to_string(cand), ec)) continue;
      // The dash in the compared text keeps subnet 1 from matching "kortest12-".
      bool used = false;
      for (const auto& e : fs::directory_iterator(kNetnsDir, ec))
        if (e.path().filename().string().rfind("kortest" + std::to_string(cand) + "-", 0) == 0) used = true;
      if (!used) n_ = cand;
    }
    if (n_ < 0) throw std::runtime_error("no free test subnet");
    // The process id in the name lets a later reap_stale tell whether the owner still lives.
    ns_ = "kortest" + std::to_string(n_) + "-" + std::to_string(getpid());
    std::string n = std::to_string(n_);
    check_command({"ip", "netns", "add", ns_});
    check_command({"ip", "link", "add", "kth" + n, "type", "veth", "peer", "name", "ktn" + n});
    check_command({"ip", "link", "set", "ktn" + n, "netns", ns_});
  } catch (...) {
    teardown();
    throw;
  }
  try {
    std::string n = std::to_string(n_);
    check_command({"ip", "addr", "add", host_veth_address() + "/24", "dev", "kth" + n});
    check_command({"ip", "link", "set", "kth" + n, "up"});
    check_command({"ip", "-n", ns_, "addr", "add", ns_veth_address() + "/24", "dev", "ktn" + n});
    check_command({"ip", "-n", ns_, "link", "set", "ktn" + n, "up"});
    check_command({"ip", "-n", ns_, "link", "set", "lo", "up"});
    // Keys handed in are used as they are, so a server can keep the identity its clients know.
    server_keys_ = options.server_keys ? *options.server_keys : generate_keypair();
    start_wireguard();
  } catch (...) {
    teardown();
    throw;
  }
}

TestNet::~TestNet() { teardown(); }

// The order matters: processes in the namespace go first, including those no Child holds, then the
// daemon is reaped, and only then are the namespace, link and files removed. Steps whose member
// was never set are skipped, so it also works on a half-built object. The commands' exit codes are
// ignored so that one failure does not stop the rest, and the cleared members make a second call
// do nothing.
void TestNet::teardown() {
  if (!ns_.empty()) {
    auto pids = run_command({"ip", "netns", "pids", ns_}, 5s);
    std::stringstream ss(pids.output);
    pid_t p;
    while (ss >> p) ::kill(p, SIGKILL);
  }
  wireguard_.kill();
  if (!ns_.empty()) run_command({"ip", "netns", "del", ns_}, 5s);
  if (n_ >= 0) {
    run_command({"ip", "link", "del", "kth" + std::to_string(n_)}, 5s);
    std::error_code ec;
    fs::remove("/var/run/wireguard/" + wg_interface() + ".sock", ec);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ns_.clear();
  n_ = -1;
  dir_.clear();
}

std::string TestNet::endpoint() const { return ns_veth_address() + ":" + std::to_string(kListenPort); }
std::string TestNet::server_tunnel_address() const { return "198.19." + std::to_string(n_) + ".1"; }
std::string TestNet::host_veth_address() const { return "198.18." + std::to_string(n_) + ".1"; }
std::string TestNet::ns_veth_address() const { return "198.18." + std::to_string(n_) + ".2"; }
std::string TestNet::wg_interface() const { return "kw" + std::to_string(n_); }
// Each call moves on to the next host number, and removing a peer does not give its number back.
std::string TestNet::next_client_address() { return "198.19." + std::to_string(n_) + "." + std::to_string(next_client_++); }

void TestNet::start_wireguard() {
  std::string sock = "/var/run/wireguard/" + wg_interface() + ".sock";
  std::error_code ec;
  // A socket left from an earlier run would end the wait below before the new daemon is ready.
  fs::remove(sock, ec);
  // Kept in the foreground, the started process is the daemon itself, so wireguard_ can watch and
  // kill it.
  wireguard_ = spawn_in_ns({"wireguard-go", "-f", wg_interface()}, {"WG_PROCESS_FOREGROUND=1"});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // wg reaches the daemon through this socket in the file system, so it works from the host's
  // side; the interface itself is in the namespace and needs ip -n.
  while (!fs::exists(sock, ec)) {
    if (std::chrono::steady_clock::now() >= deadline || !wireguard_.running())
      throw std::runtime_error("wireguard-go did not start");
    std::this_thread::sleep_for(20ms);
  }
  std::string keyfile = dir_ + "/server.key";
  write_secret_file(keyfile, server_keys_.private_key);
  check_command({"wg", "set", wg_interface(), "private-key", keyfile, "listen-port", std::to_string(kListenPort)});
  check_command({"ip", "-n", ns_, "addr", "add", server_tunnel_address() + "/24", "dev", wg_interface()});
  check_command({"ip", "-n", ns_, "link", "set", wg_interface(), "up"});
}

void TestNet::add_peer(const std::string& public_key, const std::string& psk, const std::string& allowed_ip) {
  std::string pskfile = dir_ + "/peer.psk";
  write_secret_file(pskfile, psk);
  check_command({"wg", "set", wg_interface(), "peer", public_key, "preshared-key", pskfile, "allowed-ips",
                 allowed_ip + "/32"});
  // A peer is recorded only after wg accepted it, as restart_wireguard replays this map. Adding a
  // known key replaces its entry.
  peers_[public_key] = {psk, allowed_ip};
}

void TestNet::remove_peer(const std::string& public_key) {
  check_command({"wg", "set", wg_interface(), "peer", public_key, "remove"});
  peers_.erase(public_key);
}

std::optional<std::string> TestNet::peer_endpoint(const std::string& public_key) {
  auto r = run_command({"wg", "show", wg_interface(), "endpoints"}, 5s);
  std::stringstream ss(r.output);
  std::string key, ep;
  // The output is pairs of key and endpoint; "(none)" stands for a peer not heard from yet and
  // counts as no endpoint.
  while (ss >> key >> ep)
    if (key == public_key && ep != "(none)") return ep;
  return std::nullopt;
}

long long TestNet::latest_handshake(const std::string& public_key) {
  auto r = run_command({"wg", "show", wg_interface(), "latest-handshakes"}, 5s);
  std::stringstream ss(r.output);
  std::string key;
  long long t;
  while (ss >> key >> t)
    if (key == public_key) return t;
  // An unknown peer gives 0, the same value wg prints for a peer without a handshake.
  return 0;
}

void TestNet::restart_wireguard(bool server_initiates) {
  // The endpoints are read before the stop, since they live in the daemon and the new one starts
  // without them.
  std::map<std::string, std::string> endpoints;
  for (const auto& [key, peer] : peers_)
    if (auto ep = peer_endpoint(key)) endpoints[key] = *ep;
  wireguard_.stop(SIGTERM, 3s);
  std::error_code ec;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::exists("/sys/class/net/" + wg_interface(), ec) && std::chrono::steady_clock::now() < deadline) {
    // The interface lives in the namespace; ask there.
    if (exec_in_ns({"ip", "link", "show", wg_interface()}, 2s).status != 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // The new daemon creates an interface of the same name, so the old one must be gone first. This
  // wait shares the 5 seconds with the loop above.
  while (exec_in_ns({"ip", "link", "show", wg_interface()}, 2s).status == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  start_wireguard();
  // add_peer writes to peers_, so the loop walks a copy.
  auto peers = peers_;
  for (const auto& [key, peer] : peers) {
    add_peer(key, peer.psk, peer.allowed_ip);
    // With an endpoint and a keepalive the server has an address to send to and a reason to do so;
    // otherwise it waits until a client sends first.
    if (server_initiates && endpoints.count(key))
      check_command({"wg", "set", wg_interface(), "peer", key, "endpoint", endpoints[key], "persistent-keepalive", "25"});
  }
}

// The namespace is opened here but entered in the child, so the calling thread stays where it is.
// The log takes the program's name, such as "wireguard-go.log", and grows over restarts.
Child TestNet::spawn_in_ns(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::string nspath = std::string(kNetnsDir) + "/" + ns_;
  int nsfd = ::open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) throw std::runtime_error("cannot open namespace " + nspath);
  std::string log = dir_ + "/" + fs::path(argv.at(0)).filename().string() + ".log";
  int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid;
  try {
    pid = spawn(find_program(argv.at(0)), argv, current_env(env), nsfd, -1, logfd, logfd);
  } catch (...) {
    ::close(nsfd);
    if (logfd >= 0) ::close(logfd);
    throw;
  }
  ::close(nsfd);
  if (logfd >= 0) ::close(logfd);
  return Child(pid);
}

CommandResult TestNet::exec_in_ns(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  std::vector<std::string> full{"ip", "netns", "exec", ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, limit);
}

bool TestNet::set_netem(double loss, double reorder) {
  std::string n = std::to_string(n_);
  // With both values at zero or below the impairment is removed; failures are ignored, as there
  // may be none to remove.
  if (loss <= 0 && reorder <= 0) {
    run_command({"tc", "qdisc", "del", "dev", "kth" + n, "root"}, 5s);
    run_command({"tc", "-n", ns_, "qdisc", "del", "dev", "ktn" + n, "root"}, 5s);
    return true;
  }
  // The delay is needed for reordering: netem lets the chosen packets go at once while the others
  // wait. Both ends get the same rule, so each direction is impaired.
  std::vector<std::string> impair{"netem", "loss", std::to_string(loss) + "%", "delay", "2ms", "reorder",
                                std::to_string(reorder) + "%", "50%"};
  std::vector<std::string> host{"tc", "qdisc", "replace", "dev", "kth" + n, "root"};
  host.insert(host.end(), impair.begin(), impair.end());
  auto r = run_command(host);
  // A kernel without netem gives false, so a caller can tell that from a real failure, which
  // throws.
  if (r.status != 0 && r.output.find("qdisc kind is unknown") != std::string::npos) return false;
  if (r.status != 0) throw std::runtime_error("tc netem failed: " + r.output);
  std::vector<std::string> inside{"tc", "-n", ns_, "qdisc", "replace", "dev", "ktn" + n, "root"};
  inside.insert(inside.end(), impair.begin(), impair.end());
  check_command(inside);
  return true;
}

void TestNet::wait_listening(const std::string& proto, int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Any protocol other than "udp" is looked up as TCP. -H leaves out the header line, so any
  // output at all means a listener.
  std::string flag = proto == "udp" ? "-Hlnu" : "-Hlnt";
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = exec_in_ns({"ss", flag, "sport", "=", ":" + std::to_string(port)}, 3s);
    if (r.status == 0 && !trim(r.output).empty()) return;
    std::this_thread::sleep_for(30ms);
  }
  throw std::runtime_error("nothing listens on " + proto + " port " + std::to_string(port));
}

// ---- ImpairedRelay ----

struct ImpairedRelay::Impl {
  using Clock = std::chrono::steady_clock;
  int client_fd = -1;    // 127.0.0.1:port, faces the client
  int upstream_fd = -1;  // connected to the server endpoint
  // The address of the latest sender. client_len stays 0 until a first datagram comes, and until
  // then transmit drops what the server sends.
  sockaddr_storage client{};
  socklen_t client_len = 0;
  double loss, reorder;
  Clock::duration delay{};
  std::mt19937 rng;
  std::atomic<bool> stop{false};
  std::thread thread;
  clockid_t thread_clock{};
  struct Held {
    std::vector<std::uint8_t> data;
    Clock::time_point since;
    bool valid = false;
  } held[2];  // 0: towards the server, 1: towards the client
  // The delay is the same for all datagrams, so due times rise along the queue and looking at the
  // front is enough.
  struct Delayed {
    Clock::time_point due;
    std::vector<std::uint8_t> data;
  };
  std::deque<Delayed> delayed[2];

  void transmit(int dir, const std::vector<std::uint8_t>& d) {
    if (dir == 0) ::send(upstream_fd, d.data(), d.size(), 0);
    else if (client_len) ::sendto(client_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), client_len);
  }
  void send(int dir, std::vector<std::uint8_t> d) {
    if (delay == Clock::duration::zero()) transmit(dir, d);
    else delayed[dir].push_back({Clock::now() + delay, std::move(d)});
  }
  // Draws lie in 0 to below 100, so a loss of 0 drops nothing and 100 drops everything. One
  // datagram per direction can be held: if 2 of 1, 2, 3 is held, the order becomes 1, 3, 2. While
  // the place is taken no other is held.
  void forward(int dir, std::vector<std::uint8_t> d) {
    std::uniform_real_distribution<double> u(0, 100);
    if (u(rng) < loss) return;
    if (!held[dir].valid && u(rng) < reorder) {
      held[dir] = {std::move(d), Clock::now(), true};
      return;
    }
    send(dir, std::move(d));
    if (held[dir].valid) {  // the held one goes after a later one
      send(dir, std::move(held[dir].data));
      held[dir].valid = false;
    }
  }
  // Waits at most 2 ms, so that a held datagram and the stop flag are noticed soon, and less when
  // a delayed one is due. Rounding up turns 0.4 ms into 1; rounding down would give 0 and spin.
  int wait_ms() const {
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(2);
    for (int dir = 0; dir < 2; ++dir)
      if (!delayed[dir].empty()) next = std::min(next, delayed[dir].front().due);
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero())).count());
  }
  void run() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    while (!stop.load()) {
      pollfd p[2] = {{client_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
      ::poll(p, 2, wait_ms());
      // Drain what is there, so that a burst is not held back by the poll.
      for (int k = 0; k < 256 && (p[0].revents & POLLIN); ++k) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        // The sockets are blocking, so MSG_DONTWAIT is what ends the draining. The cap of 256
        // gives the other direction and the timers their turn.
        ssize_t n = ::recvfrom(client_fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        // Replies follow the newest sender, so a client that changes its port keeps getting them.
        client = from;
        client_len = fl;
        forward(0, {buf.begin(), buf.begin() + n});
      }
      for (int k = 0; k < 256 && (p[1].revents & POLLIN); ++k) {
        ssize_t n = ::recv(upstream_fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        forward(1, {buf.begin(), buf.begin() + n});
      }
      auto now = Clock::now();
      for (int dir = 0; dir < 2; ++dir) {
        // With no later datagram to overtake it, the last one of a burst would stay held for good;
        // after 3 ms it goes out anyway.
        if (held[dir].valid && now - held[dir].since > std::chrono::milliseconds(3)) {
          send(dir, std::move(held[dir].data));
          held[dir].valid = false;
        }
        while (!delayed[dir].empty() && delayed[dir].front().due <= now) {
          transmit(dir, delayed[dir].front().data);
          delayed[dir].pop_front();
        }
      }
    }
  }
};

ImpairedRelay::ImpairedRelay(const std::string& upstream, double loss, double reorder, unsigned seed,
                             std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()) {
  impl_->loss = loss;
  impl_->reorder = reorder;
  impl_->delay = delay;
  impl_->rng.seed(seed);
  auto colon = upstream.rfind(':');
  sockaddr_in up{};
  up.sin_family = AF_INET;
  up.sin_port = htons(static_cast<std::uint16_t>(std::stoi(upstream.substr(colon + 1))));
  if (inet_pton(AF_INET, upstream.substr(0, colon).c_str(), &up.sin_addr) != 1)
    throw std::runtime_error("bad upstream " + upstream);
  impl_->client_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  impl_->upstream_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Room for bursts: a relay that drops on its own would add loss nobody asked for.
  int big = 8 << 20;
  // The FORCE options go beyond the system's limit but need network administration rights; where
  // they fail, the default sizes stay.
  for (int fd : {impl_->client_fd, impl_->upstream_fd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  // The port is left at 0, so the kernel picks a free one and endpoint() asks for it. Connecting
  // the other socket makes it accept datagrams from the upstream address alone.
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->client_fd, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
      ::connect(impl_->upstream_fd, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0)
    throw std::runtime_error("impaired relay setup failed");
  // The thread starts after the sockets and settings are in place, because it reads them without a
  // lock.
  impl_->thread = std::thread([this] { impl_->run(); });
  if (pthread_getcpuclockid(impl_->thread.native_handle(), &impl_->thread_clock) != 0) {
    // (The destructor does not run for a constructor that throws.)
    impl_->stop.store(true);
    impl_->thread.join();
    ::close(impl_->client_fd);
    ::close(impl_->upstream_fd);
    throw std::runtime_error("no processor clock for the relay's thread");
  }
}

ImpairedRelay::~ImpairedRelay() {
  // The thread sees the flag after at most a short poll. It is joined before the sockets close, so
  // it cannot use a closed descriptor; datagrams still queued are dropped.
  impl_->stop.store(true);
  impl_->thread.join();
  ::close(impl_->client_fd);
  ::close(impl_->upstream_fd);
}

// This is processor time of the relay's thread, so waiting in poll hardly counts. The clock exists
// only while the thread lives.
double ImpairedRelay::busy_seconds() const {
  timespec t{};
  ::clock_gettime(impl_->thread_clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string ImpairedRelay::endpoint() const {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(impl_->client_fd, reinterpret_cast<sockaddr*>(&a), &l);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Only the calling thread changes namespace, so the object must be destroyed on the thread that
// made it. self_ keeps the old namespace open for the way back, and sockets made meanwhile stay in
// the entered one.
InNamespace::InNamespace(const std::string& name) {
  self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (self_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    if (self_ >= 0) ::close(self_);
    throw std::runtime_error("cannot enter namespace " + name);
  }
  ::close(fd);
}

InNamespace::~InNamespace() {
  ::setns(self_, CLONE_NEWNET);
  ::close(self_);
}

}  // namespace kor::testnet
