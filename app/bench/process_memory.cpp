// Summing the PSS of a process tree from /proc (see process_memory.hpp).
#include "process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kor::bench {

namespace {

// The parent of each process, from /proc/<pid>/stat (the name may hold spaces
// and parentheses: the fields after the last ')' are read).
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    // A process that ended after the listing leaves an empty text here and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

// A field of /proc/<pid>/smaps_rollup in kilobytes ("Pss:", "Pss_Anon:").
long rollup_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  // The field must start the line, and its colon keeps "Pss:" from matching "Pss_Anon:". From
  // "Pss:   1234 kB" stol skips the padding, stops at the unit and gives 1234. A process that has
  // ended gives 0.
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

long pss_kb(pid_t pid) { return rollup_kb(pid, "Pss:"); }

// Repeats passes over one snapshot of parents until none adds a process, because the map runs in
// pid order and a child can have a lower pid than its parent. With root 50, 60 under 50 and 55
// under 60, the first pass adds 60, the second 55, and the third ends the loop. The root is in the
// set even without children.
std::set<pid_t> tree_of(pid_t root) {
  auto parent = parents();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The address ranges of `pid` that hold resident pages, from its smaps.
std::vector<std::pair<uint64_t, uint64_t>> resident_ranges(pid_t pid) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  uint64_t start = 0, end = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      // The range comes from the last header line, as a mapping's fields follow its header.
      // Mappings with nothing resident are left out, which spares reading their page entries.
      if (std::stol(line.substr(4)) > 0 && end > start) out.emplace_back(start, end);
      continue;
    }
    auto dash = line.find('-');
    auto blank = line.find(' ');
    if (dash == std::string::npos || blank == std::string::npos || dash > blank) continue;
    // In a header such as "7f00-8f00 r-xp" the first character that is not a hex digit is the
    // dash; lines that fail this are not headers.
    if (line.find_first_not_of("0123456789abcdef") != dash) continue;
    start = std::stoull(line.substr(0, dash), nullptr, 16);
    end = std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
  }
  return out;
}

// Adds the page frames that `pid` has resident to `frames`; false where the
// frame numbers are hidden (they read as 0 without CAP_SYS_ADMIN).
bool add_frames(pid_t pid, std::unordered_set<uint64_t>& frames) {
  // In a pagemap entry bit 63 marks a page in memory and the low 55 bits hold its frame number.
  constexpr uint64_t kPresent = 1ULL << 63, kFrame = (1ULL << 55) - 1;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  int fd = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the process ended meanwhile
  // The buffer holds 65536 entries of 8 bytes, so with 4 KiB pages one read covers up to 256 MiB
  // of addresses.
  std::vector<uint64_t> entries(1 << 16);
  bool visible = true;
  for (auto [start, end] : resident_ranges(pid)) {
    // The file has one entry per virtual page: with 4 KiB pages, address 0x10000 is page 16, read
    // at offset 128. Clearing visible ends this loop for the remaining ranges too.
    for (uint64_t at = start / page; at < end / page && visible;) {
      size_t want = std::min<uint64_t>(entries.size(), end / page - at);
      ssize_t got = pread(fd, entries.data(), want * sizeof(uint64_t), static_cast<off_t>(at * sizeof(uint64_t)));
      if (got <= 0) break;  // a special mapping such as [vsyscall]
      size_t n = static_cast<size_t>(got) / sizeof(uint64_t);
      for (size_t i = 0; i < n; ++i) {
        if (!(entries[i] & kPresent)) continue;
        if ((entries[i] & kFrame) == 0) {
          visible = false;
          break;
        }
        // The set is shared by the whole tree, so a frame mapped by several processes counts once.
        frames.insert(entries[i] & kFrame);
      }
      at += n;
    }
  }
  close(fd);
  return visible;
}

}  // namespace

long tree_unique_kb(pid_t root) {
  std::unordered_set<uint64_t> frames;
  // One process with hidden frames voids the whole figure, rather than giving a sum that is too
  // low.
  for (pid_t pid : tree_of(root))
    if (!add_frames(pid, frames)) return -1;
  return static_cast<long>(frames.size() * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024);
}

TreeMemory settled_tree_memory(pid_t root) {
  // The two lists are sorted separately, so the medians may come from different samples. A -1
  // sorts first and becomes the median of the five only if at least three samples failed.
  std::vector<long> pss, unique;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pss.push_back(tree_pss_kb(root));
    unique.push_back(tree_unique_kb(root));
  }
  std::sort(pss.begin(), pss.end());
  std::sort(unique.begin(), unique.end());
  return {pss[pss.size() / 2], unique[unique.size() / 2]};
}

long tree_pss_kb(pid_t root) {
  long total = 0;
  // The tree is listed before the figures are read; a process that ends in between adds 0.
  for (pid_t pid : tree_of(root)) total += pss_kb(pid);
  return total;
}

std::string tree_pss_text(pid_t root) {
  std::string out;
  char buf[64];
  for (pid_t pid : tree_of(root)) {
    // Only the two numbers go through the fixed buffer; the process name is appended as a string.
    // Each figure is a fresh reading, so the text need not add up exactly to an earlier total.
    std::snprintf(buf, sizeof buf, " %.1f MB (anonymous %.1f)", pss_kb(pid) / 1024.0,
                  rollup_kb(pid, "Pss_Anon:") / 1024.0);
    out += (out.empty() ? "" : ", ") + name_of(pid) + buf;
  }
  return out;
}

}  // namespace kor::bench
