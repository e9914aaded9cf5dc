#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = kor::lib::run_cli_mode(args, kor::lib::default_cli_modes())) return *code;
  return kor::lib::run(argc, argv);
}
