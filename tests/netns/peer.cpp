// Test services run inside a test namespace (see netns.hpp):
//   kor-testnet-peer tcp-echo ADDR PORT...  echoes each stream; the client's end of
//                                          stream becomes ours once all is echoed
//   kor-testnet-peer udp-echo ADDR PORT     sends every datagram back to its sender
//   kor-testnet-peer bulk ADDR PORT REPORT  reads an 8-byte big-endian length L, sends
//                                          L pattern bytes, ends its side, then reads
//                                          the client's bytes until its end and
//                                          appends "<count> <sha256>" to REPORT
//   kor-testnet-peer reset ADDR PORT        like bulk's send part, then resets the
//                                          connection
//   kor-testnet-peer sink ADDR PORT         reads until the client's end, then sends
//                                          the byte count (8 bytes big-endian)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "pattern.hpp"

namespace {

// Each connection of bulk runs on its own thread and appends to the same report file, so the lock
// is held from fopen to fclose to keep the lines whole.
std::mutex report_mutex;

// send may take only part of the buffer, so the loop advances until nothing is left. MSG_NOSIGNAL
// turns a closed connection into an error return; a SIGPIPE would end the process and with it
// every other connection.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False means an error or an end of stream before n bytes; p may then be partly filled.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::uint64_t read_be64(const std::uint8_t* b) {
  std::uint64_t v = 0;
  // Each step makes room for the next lower byte: six zero bytes followed by 01 02 give 0x0102,
  // which is 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

bool send_pattern(int fd, std::uint64_t total) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (std::uint64_t off = 0; off < total;) {
    // The last chunk is cut to what remains: a total of 70000 goes out as 65536 and then 4464
    // bytes. Passing off to fill_pattern keeps the bytes continuous across chunks.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    kor::testnet::fill_pattern(buf.data(), off, n);
    if (!write_all(fd, buf.data(), n)) return false;
    off += n;
  }
  return true;
}

// Reads and writes take turns on one thread, so a client that sends without reading its echo in
// the end stalls both directions.
void tcp_echo(int fd) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (!write_all(fd, buf.data(), static_cast<std::size_t>(r))) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Reads until the stream ends or fails, handing each chunk to `chunk`;
// returns the number of bytes read.
template <class F>
std::uint64_t drain(int fd, F&& chunk) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // The buffer is reused by the next recv, so chunk must finish with the bytes before it
    // returns.
    chunk(buf.data(), static_cast<std::size_t>(r));
    count += static_cast<std::uint64_t>(r);
  }
  return count;
}

void bulk(int fd, std::string report) {
  std::uint8_t hdr[8];
  // A short header or a failed send skips the report, so a line in the file means the whole
  // pattern was handed to the socket.
  if (read_exact(fd, hdr, 8) && send_pattern(fd, read_be64(hdr))) {
    ::shutdown(fd, SHUT_WR);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The client's bytes are read only after the pattern is sent; anything it sends earlier waits
    // in the socket buffers.
    std::uint64_t count = drain(fd, [&](const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); });
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char h[3];
    for (unsigned i = 0; i < len; ++i) {
      // The zero padding keeps two digits per byte, so 0x0a becomes "0a" and the digest has 64
      // characters.
      std::snprintf(h, sizeof h, "%02x", md[i]);
      hex += h;
    }
    std::lock_guard lock(report_mutex);
    if (FILE* f = std::fopen(report.c_str(), "a")) {
      std::fprintf(f, "%llu %s\n", static_cast<unsigned long long>(count), hex.c_str());
      std::fclose(f);
    }
  }
  ::close(fd);
}

void reset(int fd) {
  std::uint8_t hdr[8];
  if (read_exact(fd, hdr, 8)) send_pattern(fd, read_be64(hdr));
  // The close below throws away data still queued for sending, so the pause gives the pattern time
  // to leave first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Lingering switched on with a time of zero makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void sink(int fd) {
  std::uint64_t count = drain(fd, [](const std::uint8_t*, std::size_t) {});
  std::uint8_t out[8];
  // Highest byte first, the reverse of read_be64: a count of 258 puts 1 in out[6] and 2 in out[7].
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  write_all(fd, out, 8);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

sockaddr_in address(const char* addr, int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", addr);
    std::exit(2);
  }
  return sin;
}

int tcp_listen(const char* addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a restarted program bind while old connections on the port are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin = address(addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Never returns: a failed accept ends the whole process. Each handler runs detached and has to
// close its own fd.
template <class F>
void serve(int lfd, F f) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that left before it was accepted, not the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      std::exit(1);
    }
    std::thread(f, fd).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODE ADDR PORT...\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  const char* addr = argv[2];
  if (mode == "tcp-echo") {
    std::vector<std::thread> servers;
    for (int i = 3; i < argc; ++i) {
      int lfd = tcp_listen(addr, std::atoi(argv[i]));
      servers.emplace_back([lfd] { serve(lfd, tcp_echo); });
    }
    for (auto& t : servers) t.join();
    return 0;
  }
  int port = std::atoi(argv[3]);
  if (mode == "udp-echo") {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = address(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      std::perror("bind");
      return 1;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t r = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Only errors are skipped; an empty datagram (r is 0) is echoed too.
      if (r < 0) continue;
      ::sendto(fd, buf.data(), static_cast<std::size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  int lfd = tcp_listen(addr, port);
  if (mode == "bulk") {
    if (argc < 5) return 2;
    std::string report = argv[4];
    serve(lfd, [report](int fd) { bulk(fd, report); });
  } else if (mode == "reset") {
    serve(lfd, reset);
  } else if (mode == "sink") {
    serve(lfd, sink);
  }
  // Reached only when no mode matched, since serve does not return.
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
