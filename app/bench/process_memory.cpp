// Summing the PSS of a process tree from /proc (see process_memory.hpp).
#include "process_memory.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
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
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

long pss_kb(pid_t pid) { return rollup_kb(pid, "Pss:"); }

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

}  // namespace

long tree_pss_kb(pid_t root) {
  long total = 0;
  for (pid_t pid : tree_of(root)) total += pss_kb(pid);
  return total;
}

std::string tree_pss_text(pid_t root) {
  std::string out;
  char buf[64];
  for (pid_t pid : tree_of(root)) {
    std::snprintf(buf, sizeof buf, " %.1f MB (anonymous %.1f)", pss_kb(pid) / 1024.0,
                  rollup_kb(pid, "Pss_Anon:") / 1024.0);
    out += (out.empty() ? "" : ", ") + name_of(pid) + buf;
  }
  return out;
}

}  // namespace kor::bench
