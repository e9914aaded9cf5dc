/*
 * Runs one command against a real dispatcher with a fake shell and a temporary folder of its own.
 * call sends an invocation, waits for the answer and returns it; error_of and ok_of go through
 * call, check which way it went and unwrap the JSON.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "../support/fake_shell.hpp"
#include "bridge/bridge.hpp"
#include "state/core.hpp"
#include "commands/dispatch.hpp"

namespace kor::test {

inline std::filesystem::path fresh_dir(const std::string& tag) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("kor-" + tag + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

struct Harness {
  // Members are built top to bottom: the shell needs root, and app needs shell, core and pool, so
  // this order must stay.
  std::filesystem::path root = fresh_dir("app");
  FakeShell shell{root};
  lib::Core core;
  lib::BlockingPool pool;
  lib::App app{shell, core, nullptr, pool};

  ~Harness() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Invokes through the dispatcher and waits for the one answer.
  Answers::One call(const std::string& cmd, std::variant<lib::Json, lib::RawBody> args = lib::Json::object(),
                    const std::string& window = "main") {
    Answers answers;
    {
      lib::Invocation inv;
      inv.command = cmd;
      inv.args = std::move(args);
      inv.window = window;
      inv.reply = answers.reply();
      bool handled = lib::invoke_handler(app, std::move(inv));
      // An unknown command is reported as a failed answer at once, since waiting for a reply would
      // only time out.
      if (!handled) return {false, lib::Answer(lib::Json("<not handled>"))};
    }
    EXPECT_TRUE(answers.wait_for(1)) << cmd;
    std::lock_guard l(answers.m);
    EXPECT_EQ(answers.got.size(), 1u) << cmd;
    // After a timeout got is empty, and at throws instead of reading past the end.
    return answers.got.at(0);
  }

  std::string error_of(const std::string& cmd, std::variant<lib::Json, lib::RawBody> args = lib::Json::object(),
                       const std::string& window = "main") {
    auto a = call(cmd, std::move(args), window);
    EXPECT_FALSE(a.ok) << cmd;
    return std::get<lib::Json>(a.value.value).get<std::string>();
  }

  lib::Json ok_of(const std::string& cmd, std::variant<lib::Json, lib::RawBody> args = lib::Json::object(),
                  const std::string& window = "main") {
    auto a = call(cmd, std::move(args), window);
    EXPECT_TRUE(a.ok) << cmd << ": " << std::get<lib::Json>(a.value.value).dump();
    // Throws if the answer is raw bytes; use call for those commands.
    return std::get<lib::Json>(a.value.value);
  }
};

}  // namespace kor::test
