// Our tunnel (user-space TCP/IP + WireGuard) against the kernel path (a
// wireguard-go client interface with the kernel's TCP), both to the same
// wireguard-go server in a test namespace, in one run with alternating
// rounds; medians and the ratio ours/kernel are printed:
//   - upload and download of one stream on a clean link, with 2% loss and
//     10% reordering each way, and at 20 ms and 50 ms round trip (a relay on
//     the path adds the impairments, since the kernel here may lack netem);
//   - 200 concurrent 1 MiB echo streams (time until the last one ends,
//     how many came back intact, how far this process's resident memory
//     rose above where it was while our tunnel carried them, and what the
//     server's namespace counted per round: datagrams its UDP sockets
//     dropped for want of buffer room, and its TCP retransmission
//     time-outs);
//   - wake-ups per second of an idle connected tunnel's thread.
// Every transfer checks each byte. The goals are printed at the end, one
// line each: `goal <name>: <value>` (ratios ours/kernel, peak in MiB).
// The kernel's uploads use the machine's congestion control (printed); under
// loss the upload is also measured against the kernel with CUBIC, the
// loss-based default of Linux, when the machine's is another (our stack's
// controller is model-based, like BBR, which does not slow down for random
// loss; CUBIC does).
// Needs root (network namespaces). An argument runs only the parts whose
// name contains it ("clean", "loss", "20 ms", "50 ms", "echo", "idle"; several
// joined by commas run each of them, in the bench's order); a
// second one sets how many rounds each part runs (for a quick look at one
// path; the goals are the medians of the default rounds).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "echo_streams.hpp"
#include "netns.hpp"
#include "pattern.hpp"
#include "tunnel.hpp"

namespace {

using namespace std::chrono_literals;
using kor::testnet::TestNet;
constexpr std::uint16_t kSinkPort = 9100, kBulkPort = 9101, kEchoPort = 9102;

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

Target target(const sockaddr* sa, socklen_t len) {
  Target t;
  std::memcpy(&t.addr, sa, len);
  t.len = len;
  return t;
}

// `congestion`: the kernel's congestion control for this socket, or empty
// for the machine's.
int connect_to(const Target& to, const std::string& congestion = {}) {
  int fd = ::socket(to.sa()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!congestion.empty() &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(), static_cast<socklen_t>(congestion.size())) != 0) {
    ::close(fd);
    throw std::runtime_error("congestion control " + congestion + ": " + std::strerror(errno));
  }
  if (::connect(fd, to.sa(), to.len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

const std::vector<std::uint8_t>& chunk() {
  static std::vector<std::uint8_t> c = [] {
    std::vector<std::uint8_t> v(1 << 20);
    kor::testnet::fill_pattern(v.data(), 0, v.size());
    return v;
  }();
  return c;
}

// Sends `bytes` to the sink, ends the stream, waits for its byte count. MB/s.
double upload(const Target& to, std::uint64_t bytes, const std::string& congestion = {}) {
  auto start = std::chrono::steady_clock::now();
  int fd = connect_to(to, congestion);
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk().size(), bytes - sent));
    ssize_t w = ::send(fd, chunk().data(), n, MSG_NOSIGNAL);
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("upload: send failed");
    }
    sent += static_cast<std::uint64_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  std::uint8_t count[8];
  std::size_t got = 0;
  while (got < 8) {
    ssize_t r = ::recv(fd, count + got, 8 - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | count[i];
  if (got != 8)
    throw std::runtime_error("upload: the stream ended before the sink's count came back (" + std::to_string(got) +
                             " of its 8 bytes, " + std::to_string(bytes) + " bytes sent)");
  if (n != bytes)
    throw std::runtime_error("upload: the sink received " + std::to_string(n) + " bytes of " + std::to_string(bytes));
  return static_cast<double>(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
}

// Asks the bulk service for `bytes` and reads them to the end. MB/s.
double download(const Target& to, std::uint64_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = connect_to(to);
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
  if (::send(fd, len, 8, MSG_NOSIGNAL) != 8) {
    ::close(fd);
    throw std::runtime_error("download: request failed");
  }
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  if (got != bytes) throw std::runtime_error("download: stream ended early");
  return static_cast<double>(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e6;
}

// How busy a relay's thread is while transfers go through it: the share
// of their time it spent on the processor.
class RelayLoad {
 public:
  double during(const kor::testnet::ImpairedRelay* relay, const std::function<double()>& transfer) {
    if (!relay) return transfer();
    double busy = relay->busy_seconds();
    auto start = std::chrono::steady_clock::now();
    double rate = transfer();
    busy_ += relay->busy_seconds() - busy;
    elapsed_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rate;
  }
  double share() const { return elapsed_ > 0 ? busy_ / elapsed_ : 0; }

 private:
  double busy_ = 0, elapsed_ = 0;
};

std::string machine_congestion_control() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_congestion_control");
  std::string name;
  std::getline(f, name);
  return name.empty() ? "unknown" : name;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The kernel path: a wireguard-go client interface in this namespace.
class KernelPath {
 public:
  KernelPath(TestNet& net) : net_(net) {
    auto keys = kor::testnet::generate_keypair();
    std::string psk = kor::testnet::generate_psk();
    std::string addr = net.next_client_address();
    net.add_peer(keys.public_key, psk, addr);
    iface_ = "kwc" + std::to_string(net.subnet());
    sock_ = "/var/run/wireguard/" + iface_ + ".sock";
    std::filesystem::remove(sock_);
    wg_ = kor::testnet::spawn_process({"wireguard-go", "-f", iface_}, {"WG_PROCESS_FOREGROUND=1"});
    for (int i = 0; i < 500 && !std::filesystem::exists(sock_); ++i) std::this_thread::sleep_for(10ms);
    std::string keyfile = net.dir() + "/bench-client.key", pskfile = net.dir() + "/bench-client.psk";
    std::ofstream(keyfile) << keys.private_key << "\n";
    std::ofstream(pskfile) << psk << "\n";
    std::string server = net.server_tunnel_address();
    kor::testnet::check_command({"wg", "set", iface_, "private-key", keyfile, "peer", net.server_public_key(),
                                 "preshared-key", pskfile, "endpoint", net.endpoint(), "allowed-ips", server + "/32"});
    kor::testnet::check_command({"ip", "addr", "add", addr + "/32", "peer", server + "/32", "dev", iface_});
    kor::testnet::check_command({"ip", "link", "set", iface_, "up"});
  }
  ~KernelPath() {
    wg_.stop(SIGTERM, 3s);
    std::error_code ec;
    std::filesystem::remove(sock_, ec);
  }
  void set_endpoint(const std::string& endpoint) {
    kor::testnet::check_command({"wg", "set", iface_, "peer", net_.server_public_key(), "endpoint", endpoint});
  }
  Target to(std::uint16_t port) const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, net_.server_tunnel_address().c_str(), &sin.sin_addr);
    return target(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  pid_t pid() const { return wg_.pid(); }

 private:
  TestNet& net_;
  std::string iface_, sock_;
  kor::testnet::Child wg_;
};

// Our tunnel, started for one scenario.
class OurPath {
 public:
  OurPath(TestNet& net, const kor::tunnel::TunnelConfig& base, const std::string& endpoint) {
    auto cfg = base;
    cfg.endpoints = {endpoint};
    tunnel_ = std::make_unique<kor::tunnel::Tunnel>(kor::tunnel::start(cfg));
    if (!tunnel_->wait_connected(15)) throw std::runtime_error("our tunnel did not connect");
  }
  Target to(std::uint16_t port) const {
    for (const auto& [p, a] : tunnel_->tcp)
      if (p == port) return target(a.sa(), a.len);
    throw std::runtime_error("no listener");
  }

 private:
  std::unique_ptr<kor::tunnel::Tunnel> tunnel_;
};

struct Scenario {
  const char* name;
  const char* goal;  // the goal's name part: tunnel-<goal>-upload
  double loss, reorder;
  std::chrono::milliseconds delay;  // each way
  std::uint64_t bytes;
  int rounds;
};

std::uint64_t context_switches(const std::string& status_path) {
  std::ifstream f(status_path);
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stoull(line.substr(line.find(':') + 1));
  return total;
}

// Wake-ups per second of this process's tunnel thread over `span`.
double tunnel_thread_wakeups(std::chrono::seconds span) {
  std::string status;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kor-wireguard") status = (e.path() / "status").string();
  }
  if (status.empty()) throw std::runtime_error("no tunnel thread");
  auto a = context_switches(status);
  std::this_thread::sleep_for(span);
  return static_cast<double>(context_switches(status) - a) / static_cast<double>(span.count());
}

// Wake-ups per second of every thread of a process together.
double process_wakeups(pid_t pid, std::chrono::seconds span) {
  auto sum = [&] {
    std::uint64_t t = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
      t += context_switches((e.path() / "status").string());
    return t;
  };
  auto a = sum();
  std::this_thread::sleep_for(span);
  return static_cast<double>(sum() - a) / static_cast<double>(span.count());
}

// A figure of this process from /proc/self/status (e.g. "VmRSS:"), in MiB.
double memory_mib(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;  // kB
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Lets the peak resident memory start again from the current one; returns
// the current one (MiB).
double reset_peak_memory_mib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return memory_mib("VmRSS:");
}

// Counters of the server's namespace for a round: UDP datagrams dropped
// for want of receive-buffer room and TCP retransmission time-outs.
struct ServerCounters {
  double drops = 0, timeouts = 0;
};

// The value under `field` on the line pair of `table` (e.g. "Udp:") in a
// /proc/net/snmp-style text: a header line and a value line.
double proc_net_value(const std::string& text, const std::string& table, const std::string& field) {
  std::istringstream in(text);
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind(table, 0) != 0 || values.rfind(table, 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == field) return std::stod(value);
  }
  throw std::runtime_error("no " + table + " " + field + " in the server's counters");
}

ServerCounters server_counters(TestNet& net) {
  auto snmp = net.exec_in_ns({"cat", "/proc/net/snmp"});
  auto netstat = net.exec_in_ns({"cat", "/proc/net/netstat"});
  if (snmp.status != 0 || netstat.status != 0) throw std::runtime_error("cannot read the server's counters");
  return {proc_net_value(snmp.output, "Udp:", "RcvbufErrors"), proc_net_value(netstat.output, "TcpExt:", "TCPTimeouts")};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  if (argc > 1) {
    std::stringstream names(argv[1]);
    for (std::string name; std::getline(names, name, ',');)
      if (!name.empty()) only.push_back(name);
  }
  const int rounds_override = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 0;
  auto rounds = [&](int normal) { return rounds_override ? rounds_override : normal; };
  auto wanted = [&](const std::string& name) {
    return only.empty() || std::any_of(only.begin(), only.end(),
                                       [&](const std::string& o) { return name.find(o) != std::string::npos; });
  };
  if (!kor::testnet::have_root()) {
    std::printf("kor-tunnel-bench: skipped, %s\n", kor::testnet::kNeedRoot);
    return 0;
  }
  try {
    TestNet net;
    std::string server = net.server_tunnel_address();
    std::string peer = kor::testnet::peer_program();
    std::vector<kor::testnet::Child> services;
    services.push_back(net.spawn_in_ns({peer, "sink", server, std::to_string(kSinkPort)}));
    services.push_back(net.spawn_in_ns({peer, "bulk", server, std::to_string(kBulkPort), net.dir() + "/bulk-report"}));
    services.push_back(net.spawn_in_ns({peer, "tcp-echo", server, std::to_string(kEchoPort)}));
    for (int port : {kSinkPort, kBulkPort, kEchoPort}) net.wait_listening("tcp", port);

    auto ours_keys = kor::testnet::generate_keypair();
    std::string ours_psk = kor::testnet::generate_psk();
    std::string ours_addr = net.next_client_address();
    net.add_peer(ours_keys.public_key, ours_psk, ours_addr);
    kor::tunnel::TunnelConfig cfg;
    cfg.server_key = net.server_public_key();
    cfg.private_key = ours_keys.private_key;
    cfg.preshared_key = ours_psk;
    cfg.tcp_ports = {kSinkPort, kBulkPort, kEchoPort};
    inet_pton(AF_INET, ours_addr.c_str(), &cfg.address);
    inet_pton(AF_INET, server.c_str(), &cfg.gateway);
    KernelPath kernel(net);

    const std::string congestion = machine_congestion_control();
    std::printf("kor-tunnel-bench: our tunnel vs. wireguard-go interface + kernel TCP (%s), same server, "
                "rounds alternating, medians\n", congestion.c_str());
    std::printf("  %-42s %10s %10s %7s\n", "", "ours MB/s", "kern MB/s", "ratio");
    const Scenario scenarios[] = {
        {"clean", "clean", 0, 0, 0ms, 100'000'000, 5},
        // (Under loss one transfer takes anywhere from 40 to 110 MB/s, with
        // either sender: more rounds, so that the medians say more than
        // which transfers drew the slow ones. With fifteen the ratio of one
        // build still moved by a tenth from run to run, with forty-five by
        // about 0.08; the spread of a median shrinks with the root of the
        // rounds.)
        {"2% loss, 10% reordering", "loss", 2, 10, 0ms, 20'000'000, 90},
        // (At a distance a transfer spends its first 5 MB or so in startup,
        // a third of its time at 20 ms, and a transfer whose model fell at
        // the end of startup runs the rest at half the speed of one whose
        // model held: one transfer takes 33-57 MB/s at 20 ms, the kernel's
        // 40-52. Enough rounds that a median says more than that draw.)
        {"20 ms round trip", "20ms", 0, 0, 10ms, 30'000'000, 21},
        {"50 ms round trip", "50ms", 0, 0, 25ms, 30'000'000, 15},
    };
    std::vector<std::string> goals;
    auto goal = [&](const std::string& name, double value) {
      char line[128];
      std::snprintf(line, sizeof line, "goal %s: %.2f", name.c_str(), value);
      goals.emplace_back(line);
    };
    for (const auto& sc : scenarios) {
      if (!wanted(sc.name)) continue;
      std::unique_ptr<kor::testnet::ImpairedRelay> ours_relay, kernel_relay;
      std::string ours_ep = net.endpoint(), kernel_ep = net.endpoint();
      if (sc.loss > 0 || sc.reorder > 0 || sc.delay > 0ms) {
        ours_relay = std::make_unique<kor::testnet::ImpairedRelay>(net.endpoint(), sc.loss, sc.reorder, 11, sc.delay);
        kernel_relay = std::make_unique<kor::testnet::ImpairedRelay>(net.endpoint(), sc.loss, sc.reorder, 11, sc.delay);
        ours_ep = ours_relay->endpoint();
        kernel_ep = kernel_relay->endpoint();
      }
      kernel.set_endpoint(kernel_ep);
      OurPath ours(net, cfg, ours_ep);
      const bool with_cubic = sc.loss > 0 && congestion != "cubic";
      std::vector<double> up_ours, up_kern, up_cubic, down_ours, down_kern;
      RelayLoad ours_relay_load, kernel_relay_load;
      for (int r = 0; r < rounds(sc.rounds); ++r) {
        up_ours.push_back(ours_relay_load.during(ours_relay.get(), [&] { return upload(ours.to(kSinkPort), sc.bytes); }));
        up_kern.push_back(kernel_relay_load.during(kernel_relay.get(), [&] { return upload(kernel.to(kSinkPort), sc.bytes); }));
        // (CUBIC takes seconds a round here; five rounds tell its rate.)
        if (with_cubic && r < 5) up_cubic.push_back(upload(kernel.to(kSinkPort), sc.bytes, "cubic"));
        down_ours.push_back(download(ours.to(kBulkPort), sc.bytes));
        down_kern.push_back(download(kernel.to(kBulkPort), sc.bytes));
      }
      auto row = [](const std::string& what, const std::vector<double>& o, const std::vector<double>& k) {
        double mo = median(o), mk = median(k);
        std::printf("  %-42s %10.1f %10.1f %6.2fx\n", what.c_str(), mo, mk, mo / mk);
        return mo / mk;
      };
      goal(std::string("tunnel-") + sc.goal + "-upload", row(std::string("upload, ") + sc.name, up_ours, up_kern));
      if (ours_relay)
        std::printf("    (the relay's thread was busy %.0f%% of the time of our uploads, %.0f%% of the kernel's)\n",
                    100 * ours_relay_load.share(), 100 * kernel_relay_load.share());
      if (with_cubic) row(std::string("upload, ") + sc.name + ", cubic", up_ours, up_cubic);
      goal(std::string("tunnel-") + sc.goal + "-download", row(std::string("download, ") + sc.name, down_ours, down_kern));
      std::fflush(stdout);
    }
    kernel.set_endpoint(net.endpoint());

    // 200 concurrent 1 MiB echo streams.
    if (wanted("echo")) {
      OurPath ours(net, cfg, net.endpoint());
      std::vector<double> t_ours, t_kern, peak_ours, drops_ours, drops_kern, rto_ours, rto_kern;
      int intact_ours = 0, intact_kern = 0, total = 0;
      for (int r = 0; r < rounds(3); ++r) {
        auto o = ours.to(kEchoPort), k = kernel.to(kEchoPort);
        double before = reset_peak_memory_mib();
        auto c0 = server_counters(net);
        auto ro = kor::testnet::run_echo_streams(o.sa(), o.len, 200, 1 << 20, 300s);
        peak_ours.push_back(memory_mib("VmHWM:") - before);
        auto c1 = server_counters(net);
        auto rk = kor::testnet::run_echo_streams(k.sa(), k.len, 200, 1 << 20, 300s);
        auto c2 = server_counters(net);
        drops_ours.push_back(c1.drops - c0.drops);
        drops_kern.push_back(c2.drops - c1.drops);
        rto_ours.push_back(c1.timeouts - c0.timeouts);
        rto_kern.push_back(c2.timeouts - c1.timeouts);
        t_ours.push_back(ro.seconds);
        t_kern.push_back(rk.seconds);
        intact_ours += ro.intact;
        intact_kern += rk.intact;
        total += 200;
      }
      double mo = median(t_ours), mk = median(t_kern);
      std::printf("  200 x 1 MiB echo streams: ours %.2f s (%d/%d intact), kernel %.2f s (%d/%d intact), "
                  "ratio of rates %.2fx; our memory peak (the most any round added) %.1f MiB\n", mo, intact_ours, total, mk, intact_kern, total,
                  mk / mo, *std::max_element(peak_ours.begin(), peak_ours.end()));
      std::printf("  the server per round: datagrams dropped ours %.0f, kernel %.0f; its TCP time-outs ours %.0f, "
                  "kernel %.0f\n", median(drops_ours), median(drops_kern), median(rto_ours), median(rto_kern));
      if (intact_ours != total) throw std::runtime_error("streams through our tunnel came back damaged");
      goal("tunnel-200-streams-vs-kernel", mk / mo);
      goal("tunnel-200-streams-peak-mib", *std::max_element(peak_ours.begin(), peak_ours.end()));
      goal("tunnel-200-streams-server-drops", median(drops_ours));
    }

    // Idle: a connected tunnel with an idle open stream, after traffic.
    if (wanted("idle")) {
      OurPath ours(net, cfg, net.endpoint());
      upload(ours.to(kSinkPort), 1'000'000);
      int idle_stream = connect_to(ours.to(kEchoPort));
      std::this_thread::sleep_for(2s);
      double w = tunnel_thread_wakeups(10s);
      double k = process_wakeups(kernel.pid(), 10s);
      ::close(idle_stream);
      std::printf("  idle wake-ups per second: our tunnel thread %.1f (goal <= 20); wireguard-go client %.1f\n", w, k);
    }
    for (const auto& g : goals) std::printf("%s\n", g.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kor-tunnel-bench: %s\n", e.what());
    return 1;
  }
}
