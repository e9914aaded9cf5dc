// Stand-in for codesign, as the updater calls it:
//   kor-codesign --verify --deep --strict <bundle>   exit 0 when the bundle's
//                                                    files match its signature
//   kor-codesign --sign <private key file> <bundle>  signs a bundle (build)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bundle_manifest.hpp"

namespace kor::bundlesig {
extern const char kBundlePublicKey[];
}

int main(int argc, char** argv) {
  using namespace kor::bundlesig;
  if (argc == 5 && std::string(argv[1]) == "--verify" && std::string(argv[2]) == "--deep" &&
      std::string(argv[3]) == "--strict") {
    std::string reason = verify(argv[4], kBundlePublicKey);
    if (reason.empty()) return 0;
    std::fprintf(stderr, "%s: %s\n", argv[4], reason.c_str());
    return 1;
  }
  if (argc == 4 && std::string(argv[1]) == "--sign") {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream key;
    key << in.rdbuf();
    try {
      sign(argv[3], key.str());
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[3], e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "usage: kor-codesign --verify --deep --strict <bundle> | --sign <key.pem> <bundle>\n");
  return 2;
}
