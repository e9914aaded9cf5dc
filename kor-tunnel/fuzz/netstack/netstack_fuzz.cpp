// Packets from the tunnel into the TCP/IP stack. A fresh interface
// (10.66.0.2, gateway 10.66.0.1) has one TCP connection to the gateway's
// port 443 (its SYN already sent) and one UDP socket; then the input is a
// script of steps, each an operation byte and its operands:
//   0  an IPv4 packet (u16 length + bytes) to our address, checksums fixed
//   1  a TCP segment of the gateway to our connection: flags, u32 sequence
//      offset, u16 acknowledgment offset, u16 window, payload (length byte)
//   2  a UDP datagram of the gateway to our socket (length byte + bytes)
//   3  an IPv4 packet as it is, checksums and all (u16 length + bytes)
//   4  the application sends (length byte + bytes), reads everything, or
//      closes, by the next byte
//   5  like 1, with TCP options (length byte + bytes, at most 40, padded
//      with end-of-options) before the payload
//   6  time passes: the stack's timers run for (byte + 1) milliseconds,
//      one millisecond at a time
// Only the stack's public interface is used, so the target does not depend
// on how the stack is built.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "fuzz_support.hpp"
#include "netstack.hpp"

using namespace kor;
namespace net = kor::tunnel::net;

namespace {

constexpr std::uint32_t kPeerIsn = 0x10000000;

in_addr addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) acc += static_cast<std::uint32_t>(p[n - 1] << 8);
  return acc;
}

std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Makes the packet one the stack takes a look at: IPv4 to `dst`, with the
// header and TCP/UDP/ICMP checksums right where the lengths allow.
void fix_up(std::vector<std::uint8_t>& p, in_addr src, in_addr dst) {
  if (p.size() < 20) p.resize(20);
  p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x0f));
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || ihl > p.size()) {
    p[0] = 0x45;
    ihl = 20;
  }
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  std::memcpy(&p[12], &src.s_addr, 4);
  std::memcpy(&p[16], &dst.s_addr, 4);
  put16(&p[10], 0);
  put16(&p[10], fold(sum16(p.data(), ihl)));
  std::size_t l4 = p.size() - ihl;
  std::uint8_t* h = p.data() + ihl;
  std::uint32_t pseudo = sum16(&p[12], 8) + p[9] + static_cast<std::uint32_t>(l4);
  if (p[9] == 6 && l4 >= 20) {
    put16(h + 16, 0);
    put16(h + 16, fold(sum16(h, l4, pseudo)));
  } else if (p[9] == 17 && l4 >= 8) {
    put16(h + 4, static_cast<std::uint16_t>(l4));
    put16(h + 6, 0);
    put16(h + 6, fold(sum16(h, l4, pseudo)));
  } else if (p[9] == 1 && l4 >= 4) {
    put16(h + 2, 0);
    put16(h + 2, fold(sum16(h, l4)));
  }
}

struct Rig {
  in_addr local = addr("10.66.0.2");
  in_addr gateway = addr("10.66.0.1");
  net::Interface nif{local, gateway, 1420};
  std::unique_ptr<net::TcpSocket> tcp;
  std::unique_ptr<net::UdpSocket> udp;
  std::uint32_t our_isn = 0;
  std::uint64_t now = net::now_ms();
  std::deque<net::Packet> out;

  Rig() {
    net::StackLock lock;
    net::run_timers(now);
    tcp = net::TcpSocket::connect(nif, 443);
    udp = net::UdpSocket::bind(nif);
    nif.take_output(out);
    for (const auto& p : out)
      if (p.size() >= 40 && p[9] == 6) our_isn = get32(&p[24]);
    out.clear();
  }
  ~Rig() {
    net::StackLock lock;
    if (tcp) tcp->abort();
    tcp.reset();
    udp.reset();
  }

  void input(std::vector<std::uint8_t> p, bool fix) {
    if (fix) fix_up(p, gateway, local);
    nif.input(p.data(), p.size());
    nif.take_output(out);
    out.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  fuzz::Input in(data, size);
  net::StackLock lock;
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    std::uint8_t op = in.u8() % 7;
    switch (op) {
      case 0:
        rig.input(in.chunk(), true);
        break;
      case 1:
      case 5: {
        if (!rig.tcp) break;
        bool with_options = op == 5;
        std::uint8_t flags = in.u8();
        std::uint32_t seq = kPeerIsn + in.u32();
        std::uint32_t ack = rig.our_isn + 1 + in.u16();
        std::uint16_t window = in.u16();
        std::vector<std::uint8_t> options;
        if (with_options) {
          options = in.short_chunk();
          if (options.size() > 40) options.resize(40);
          options.resize((options.size() + 3) / 4 * 4, 0);
        }
        std::vector<std::uint8_t> payload = in.short_chunk();
        std::vector<std::uint8_t> p(40, 0);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = 6;
        put16(&p[20], 443);
        put16(&p[22], rig.tcp->local_port());
        put32(&p[24], seq);
        put32(&p[28], ack);
        p[32] = static_cast<std::uint8_t>((5 + options.size() / 4) << 4);
        p[33] = flags;
        put16(&p[34], window);
        p.insert(p.end(), options.begin(), options.end());
        p.insert(p.end(), payload.begin(), payload.end());
        rig.input(std::move(p), true);
        break;
      }
      case 2: {
        if (!rig.udp) break;
        std::vector<std::uint8_t> payload = in.short_chunk();
        std::vector<std::uint8_t> p(28, 0);
        p[0] = 0x45;
        p[8] = 64;
        p[9] = 17;
        put16(&p[20], 3478);
        put16(&p[22], rig.udp->local_port());
        p.insert(p.end(), payload.begin(), payload.end());
        rig.input(std::move(p), true);
        while (rig.udp->has_received()) rig.udp->drop_front();
        break;
      }
      case 3:
        rig.input(in.chunk(), false);
        break;
      case 4: {
        if (!rig.tcp) break;
        std::uint8_t what = in.u8() % 3;
        if (what == 0) {
          std::vector<std::uint8_t> d = in.short_chunk();
          if (rig.tcp->can_send()) {
            std::size_t n = rig.tcp->send(d.data(), d.size());
            fuzz::require(n <= d.size(), "the stack took more than it was given");
            rig.tcp->flush();
          }
        } else if (what == 1) {
          std::uint8_t buf[512];
          std::size_t had = rig.tcp->received_bytes();
          std::size_t got = 0;
          while (rig.tcp->has_received()) got += rig.tcp->receive(buf, sizeof buf);
          fuzz::require(got == had, "received bytes went missing");
        } else {
          rig.tcp->close();
        }
        rig.nif.take_output(rig.out);
        rig.out.clear();
        break;
      }
      case 6: {
        for (int ms = in.u8(); ms >= 0; --ms) {
          rig.now += 1;
          net::run_timers(rig.now);
        }
        rig.nif.take_output(rig.out);
        rig.out.clear();
        break;
      }
    }
  }
  return 0;
}
