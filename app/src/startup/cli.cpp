#include "startup/cli.hpp"

#include <algorithm>
#include <cstdio>

#include "ctap2/keyinfo.hpp"
#include "tpm/devicekey.hpp"
#include "update/guard.hpp"

namespace kor::lib {

std::optional<int> run_cli_mode(const std::vector<std::string>& args, const CliModes& modes) {
  auto has = [&](const char* sw) { return std::find(args.begin(), args.end(), sw) != args.end(); };
  if (has("--se-selftest")) return modes.se_selftest();
  if (has("--key-info")) return modes.key_info();
  if (has("--key-test")) return modes.key_test();
  if (args.size() >= 2 && args[1] == "--update-guard")
    return modes.update_guard(std::vector<std::string>(args.begin() + 2, args.end()));
  return std::nullopt;
}

CliModes default_cli_modes() {
  CliModes m;
  m.se_selftest = [] { return devicekey::se_selftest(); };
  m.key_info = [] { return ctap2::key_info(); };
  m.key_test = [] { return cli::key_test(); };
  m.update_guard = [](const std::vector<std::string>& args) { return update::guard(args); };
  return m;
}

}  // namespace kor::lib
