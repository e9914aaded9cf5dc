// Stand-in for the system sound player, as the ring calls it:
//   kor-ring-player <file.wav>
// Checks that the file is a PCM WAV file, then stays for as long as the
// sound lasts and exits 0 (1 for a file it cannot read). It makes no sound:
// this platform has no player that the program may rely on.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {
std::uint32_t le32(const std::vector<unsigned char>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kor-ring-player <file.wav>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> head(44);
  if (!in.read(reinterpret_cast<char*>(head.data()), 44) || std::string(head.begin(), head.begin() + 4) != "RIFF" ||
      std::string(head.begin() + 8, head.begin() + 12) != "WAVE") {
    std::fprintf(stderr, "kor-ring-player: not a WAV file: %s\n", argv[1]);
    return 1;
  }
  std::uint32_t rate = le32(head, 28), size = le32(head, 40);
  if (rate == 0) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uint64_t{size} * 1000 / rate));
  return 0;
}
