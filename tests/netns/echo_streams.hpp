// Many concurrent full-duplex streams against an echo service: each stream
// sends its own pattern bytes while reading the echo back, ends its side
// once all is sent, and counts as intact when exactly its bytes came back
// followed by the end of the stream. One thread drives every stream.
#pragma once
#include <chrono>
#include <cstddef>
#include <sys/socket.h>

namespace kor::testnet {

struct EchoRun {
  int intact = 0;       // streams whose echo came back whole and in order
  int failed = 0;       // connect or I/O errors, wrong bytes, early end
  int unfinished = 0;   // still open when the time limit came
  double seconds = 0;   // until the last stream ended (or the limit)
};

EchoRun run_echo_streams(const sockaddr* to, socklen_t len, int streams, std::size_t bytes,
                         std::chrono::seconds limit);

}  // namespace kor::testnet
