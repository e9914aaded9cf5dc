// The system tools the updater runs by path, and running a program without
// a shell. On macOS the paths are /usr/bin/plutil, /usr/bin/codesign and
// /usr/bin/open; here they are build settings that default to the
// stand-ins built beside the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kor::update {

extern const char* const kPlutilPath;
extern const char* const kCodesignPath;
extern const char* const kOpenPath;

struct ToolResult {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell), standard input from the null
// device, and waits for it, collecting its output. Throws kor::Error with
// the system's text when it cannot be started.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace kor::update
