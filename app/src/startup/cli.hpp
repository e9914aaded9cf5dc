// The command-line modes: self-tests and the update guard. Everything else
// starts the desktop application.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kor::lib {

struct CliModes {
  std::function<int()> se_selftest;
  std::function<int()> key_info;
  std::function<int()> key_test;
  std::function<int(const std::vector<std::string>&)> update_guard;
};

// The exit code of the mode that the arguments (program path first) ask
// for, or nullopt when the application should start. --se-selftest,
// --key-info and --key-test count anywhere as whole arguments, checked in
// that order; --update-guard only as the first argument after the program.
std::optional<int> run_cli_mode(const std::vector<std::string>& args, const CliModes& modes);

// The modes of this build.
CliModes default_cli_modes();

}  // namespace kor::lib
