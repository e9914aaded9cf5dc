// Stand-in for plutil, as the updater calls it:
//   kor-plutil -extract <key> raw -o - <Info.plist>
// prints the string value of a top-level key of an XML property list and
// exits 0; exits 1 when the file cannot be read or has no such string key.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<const char*, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto& [name, c] : entities) {
      std::string n(name);
      if (s.compare(i, n.size(), n) == 0) {
        out += c;
        i += n.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "-extract" || std::string(argv[3]) != "raw" ||
      std::string(argv[4]) != "-o" || std::string(argv[5]) != "-") {
    std::fprintf(stderr, "usage: kor-plutil -extract <key> raw -o - <file>\n");
    return 2;
  }
  std::ifstream in(argv[6], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: file does not exist or is not readable\n", argv[6]);
    return 1;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::string wanted = "<key>" + std::string(argv[2]) + "</key>";
  size_t at = text.find(wanted);
  if (at != std::string::npos) {
    size_t p = at + wanted.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
    const std::string open = "<string>", close = "</string>";
    if (text.compare(p, open.size(), open) == 0) {
      size_t end = text.find(close, p + open.size());
      if (end != std::string::npos) {
        std::string value = unescape(text.substr(p + open.size(), end - p - open.size()));
        std::fwrite(value.data(), 1, value.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
      }
    }
  }
  std::fprintf(stderr, "No value at that key path or invalid key path: %s\n", argv[2]);
  return 1;
}
