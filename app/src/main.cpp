/*
 * Runs a command-line mode if the arguments select one and returns its exit code; otherwise starts
 * the app.
 */
#include <string>
#include <vector>

#include "startup/app.hpp"
#include "startup/cli.hpp"
#include "update/guard.hpp"

int main(int argc, char** argv) {
  kor::update::take_marker_variable();
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = kor::lib::run_cli_mode(args, kor::lib::default_cli_modes())) return *code;
  return kor::lib::run(argc, argv);
}
