/*
 * Decides whether the program's arguments ask for a command-line mode or for the desktop
 * application. run_cli_mode compares the arguments with the known switches and calls at most one
 * handler from the table it is given, passing that handler's result on unchanged; nullopt means no
 * mode was asked for. default_cli_modes fills such a table with the real handlers. Because the
 * table is a parameter, the selection can also run with other handlers.
 */
#include "startup/cli.hpp"

#include <algorithm>
#include <cstdio>

#include "ctap2/keyinfo.hpp"
#include "tpm/devicekey.hpp"
#include "update/guard.hpp"

namespace kor::lib {

const char* const kUsage =
    "Usage: korvale [OPTION] [korvale://LINK]\n"
    "Korvale: end-to-end encrypted messaging and calls for your organisation.\n"
    "Without an option it opens the application (or brings its window forward);\n"
    "a korvale:// link (an enrollment link, for example) is handed to it.\n"
    "\n"
    "Options:\n"
    "  -h, --help      print this help and exit\n"
    "  --se-selftest   test the device key store and print the report\n"
    "  --key-info      list the security keys on USB and print the first one's details\n"
    "  --key-test      register and sign in with a security key against a built-in test\n"
    "\n"
    "Folders (one profile per set; set the XDG variables to run a second profile):\n"
    "  data            $XDG_DATA_HOME/app.korvale.Korvale (default ~/.local/share/...)\n"
    "  settings        $XDG_CONFIG_HOME/app.korvale.Korvale (default ~/.config/...)\n"
    "  cache           $XDG_CACHE_HOME (default ~/.cache)\n"
    "A second profile on the same desktop also needs a session bus of its own\n"
    "(dbus-run-session), or its window opens in the running application.\n"
    "A profile is open in one program at a time: a second start on it is handed\n"
    "to that program, or ends with an error when it cannot be.\n";

std::optional<int> run_cli_mode(const std::vector<std::string>& args, const CliModes& modes) {
  // Compares whole arguments at every position, so "--key-info=1" does not match "--key-info".
  auto has = [&](const char* sw) { return std::find(args.begin(), args.end(), sw) != args.end(); };
  if (has("--help") || has("-h")) return modes.help();
  // With several switches given, the order of these checks decides, not the order typed:
  // "--key-test --key-info" runs key_info.
  if (has("--se-selftest")) return modes.se_selftest();
  if (has("--key-info")) return modes.key_info();
  if (has("--key-test")) return modes.key_test();
  // The size is tested first because args[1] does not exist when only the program path was passed.
  // The guard receives what follows its switch: {"korvale", "--update-guard", "a", "b"} gives it
  // {"a", "b"}.
  if (args.size() >= 2 && args[1] == "--update-guard")
    return modes.update_guard(std::vector<std::string>(args.begin() + 2, args.end()));
  return std::nullopt;
}

CliModes default_cli_modes() {
  CliModes m;
  m.help = [] {
    std::fputs(kUsage, stdout);
    return 0;
  };
  m.se_selftest = [] { return devicekey::se_selftest(); };
  m.key_info = [] { return ctap2::key_info(); };
  m.key_test = [] { return cli::key_test(); };
  m.update_guard = [](const std::vector<std::string>& args) { return update::guard(args); };
  return m;
}

}  // namespace kor::lib
