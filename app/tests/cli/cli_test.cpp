/*
 * Checks how run_cli_mode picks a mode from the command line. Stub modes share one string in which
 * each leaves its name, and a table pairs argument lists with the expected name. A result without
 * a value means no mode ran and the application starts.
 */
#include <gtest/gtest.h>

#include "startup/cli.hpp"

using namespace kor::lib;

TEST(CommandLine, SwitchesAreCheckedInTheirOwnOrder) {
  std::string ran;
  std::vector<std::string> guard_args;
  CliModes modes;
  modes.se_selftest = [&] { ran = "se"; return 0; };
  modes.key_info = [&] { ran = "info"; return 0; };
  modes.key_test = [&] { ran = "test"; return 1; };
  modes.update_guard = [&](const std::vector<std::string>& a) { ran = "guard"; guard_args = a; return 2; };

  struct Case {
    std::vector<std::string> args;
    std::string ran;  // "" = the application starts
  };
  // Position does not decide between two switches: --key-test given first still loses to
  // --se-selftest and to --key-info. --update-guard is not matched behind "x", though --key-test
  // is.
  const Case cases[] = {
      {{"korvale"}, ""},
      {{"korvale", "--key-test", "--se-selftest"}, "se"},
      {{"korvale", "--se-selftest", "--key-test"}, "se"},
      {{"korvale", "--key-test", "--key-info"}, "info"},
      {{"korvale", "x", "--key-test"}, "test"},
      {{"korvale", "--se-selftest2"}, ""},
      {{"korvale", "--SE-SELFTEST"}, ""},
      {{"korvale", "x", "--update-guard", "1"}, ""},
      {{"korvale", "--update-guard"}, "guard"},
      {{"--se-selftest"}, "se"},  // the program path counts as an argument too
  };
  for (const auto& c : cases) {
    ran.clear();
    auto code = run_cli_mode(c.args, modes);
    EXPECT_EQ(ran, c.ran) << c.args.back();
    EXPECT_EQ(code.has_value(), !c.ran.empty());
  }
  ran.clear();
  // The mode's own return value, 2, comes back as the exit code.
  EXPECT_EQ(run_cli_mode({"korvale", "--update-guard", "42", "1.2.0", "/s", "/b"}, modes), 2);
  EXPECT_EQ(guard_args, (std::vector<std::string>{"42", "1.2.0", "/s", "/b"}));
}
