// Throughput of one TCP stream into a test namespace: through our tunnel
// (user-space TCP/IP and WireGuard), and through a wireguard-go client
// interface with the kernel's TCP, both to the same wireguard-go server.
// Prints both rates and their ratio. Needs root (network namespaces).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"
#include "pattern.hpp"
#include "tunnel.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kBytes = 200ull << 20;
constexpr std::uint16_t kSinkPort = 9100;
constexpr int kRounds = 3;

// Sends kBytes over a fresh connection to `to`, ends the stream and waits for
// the sink's byte count. Returns MB/s (10^6 bytes per second).
double upload(const sockaddr* to, socklen_t len) {
  static std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> c(1 << 20);
    kor::testnet::fill_pattern(c.data(), 0, c.size());
    return c;
  }();
  int fd = ::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto start = std::chrono::steady_clock::now();
  if (::connect(fd, to, len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  for (std::uint64_t sent = 0; sent < kBytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kBytes - sent));
    for (std::size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) {
        ::close(fd);
        throw std::runtime_error("send failed");
      }
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  ::shutdown(fd, SHUT_WR);
  std::uint8_t count[8];
  std::size_t got = 0;
  while (got < 8) {
    ssize_t r = ::recv(fd, count + got, 8 - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | count[i];
  if (got != 8 || n != kBytes) throw std::runtime_error("the sink did not receive everything");
  return static_cast<double>(kBytes) / secs / 1e6;
}

double best_of(const std::function<double()>& f) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) best = std::max(best, f());
  return best;
}

}  // namespace

int main() {
  if (!kor::testnet::have_root()) {
    std::printf("kor-tunnel-bench: skipped, %s\n", kor::testnet::kNeedRoot);
    return 0;
  }
  try {
    kor::testnet::TestNet net;
    std::string server = net.server_tunnel_address();
    auto sink = net.spawn_in_ns({kor::testnet::peer_program(), "sink", server, std::to_string(kSinkPort)});
    net.wait_listening("tcp", kSinkPort);

    // Our tunnel.
    auto ours = kor::testnet::generate_keypair();
    std::string ours_psk = kor::testnet::generate_psk();
    std::string ours_addr = net.next_client_address();
    net.add_peer(ours.public_key, ours_psk, ours_addr);
    kor::tunnel::TunnelConfig cfg;
    cfg.endpoints = {net.endpoint()};
    cfg.server_key = net.server_public_key();
    cfg.private_key = ours.private_key;
    cfg.preshared_key = ours_psk;
    cfg.tcp_ports = {kSinkPort};
    inet_pton(AF_INET, ours_addr.c_str(), &cfg.address);
    inet_pton(AF_INET, server.c_str(), &cfg.gateway);
    double ours_rate;
    {
      auto t = kor::tunnel::start(cfg);
      if (!t.wait_connected(10)) throw std::runtime_error("our tunnel did not connect");
      const auto& l = t.tcp.at(0).second;
      ours_rate = best_of([&] { return upload(l.sa(), l.len); });
    }

    // wireguard-go client interface in this namespace, kernel TCP.
    auto kern = kor::testnet::generate_keypair();
    std::string kern_psk = kor::testnet::generate_psk();
    std::string kern_addr = net.next_client_address();
    net.add_peer(kern.public_key, kern_psk, kern_addr);
    std::string iface = "kwc" + std::to_string(net.subnet());
    std::string sock = "/var/run/wireguard/" + iface + ".sock";
    std::filesystem::remove(sock);
    auto wg = kor::testnet::spawn_process({"wireguard-go", "-f", iface}, {"WG_PROCESS_FOREGROUND=1"});
    struct Cleanup {
      kor::testnet::Child& wg;
      std::string sock;
      ~Cleanup() {
        wg.stop(SIGTERM, 3s);
        std::error_code ec;
        std::filesystem::remove(sock, ec);
      }
    } cleanup{wg, sock};
    for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(10ms);
    std::string keyfile = net.dir() + "/bench-client.key", pskfile = net.dir() + "/bench-client.psk";
    {
      FILE* f = std::fopen(keyfile.c_str(), "w");
      std::fprintf(f, "%s\n", kern.private_key.c_str());
      std::fclose(f);
      f = std::fopen(pskfile.c_str(), "w");
      std::fprintf(f, "%s\n", kern_psk.c_str());
      std::fclose(f);
    }
    kor::testnet::check_command({"wg", "set", iface, "private-key", keyfile, "peer", net.server_public_key(),
                                 "preshared-key", pskfile, "endpoint", net.endpoint(), "allowed-ips",
                                 server + "/32"});
    kor::testnet::check_command({"ip", "addr", "add", kern_addr + "/32", "peer", server + "/32", "dev", iface});
    kor::testnet::check_command({"ip", "link", "set", iface, "up"});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSinkPort);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    double kernel_rate = best_of([&] { return upload(reinterpret_cast<sockaddr*>(&to), sizeof to); });

    std::printf("kor-tunnel-bench: 200 MB over one TCP stream into the namespace (best of %d)\n", kRounds);
    std::printf("  our tunnel (user-space TCP/IP + WireGuard): %8.1f MB/s\n", ours_rate);
    std::printf("  wireguard-go interface + kernel TCP:         %8.1f MB/s\n", kernel_rate);
    std::printf("  ratio ours/kernel: %.2f\n", ours_rate / kernel_rate);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kor-tunnel-bench: %s\n", e.what());
    return 1;
  }
}
