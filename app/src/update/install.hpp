// The installer: downloads the offered archive, checks it, stages the new
// bundle beside the running one, checks its Info.plist and signature, swaps
// it in with the running bundle kept as the hidden "old" sibling, starts
// the update guard from that copy and ends the application.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update/archive.hpp"
#include "update/release.hpp"

namespace kor::lib {
struct App;
}

namespace kor::update {

// What one install works with besides the package.
struct InstallEnv {
  std::filesystem::path executable;  // the running program (inside the bundle)
  std::filesystem::path state_path;  // "update-state.json"
  std::string identifier;            // the expected CFBundleIdentifier
  int installer_pid = 0;             // the process the guard waits for; 0: this one
  std::string plutil = kPlutilPathValue();
  std::string codesign = kCodesignPathValue();
  // The archive bytes; throws kor::Error (already in "downloading the
  // update" context) on failure.
  std::function<std::string(const ReleasePackage&)> download;
  // The phase change ("installing", or "failed" with its text).
  std::function<void(const std::string&, const std::optional<std::string>&)> set_phase;
  // Asks the application to end with exit code 0.
  std::function<void()> exit_app;

  static std::string kPlutilPathValue();
  static std::string kCodesignPathValue();
};

// Runs the install after the refusals. nullopt on success (the guard is
// running and exit_app was called); else the failure text, already logged
// and recorded in the state file.
std::optional<std::string> install_package(const ReleasePackage& package, const InstallEnv& env);

// The staging and swap half, given the checked entries; kor::Error.
void stage_and_swap(const ReleasePackage& package, const std::vector<ArchiveEntry>& entries, const InstallEnv& env);

// The value of an Info.plist key of a staged application, through plutil.
std::string plist_value(const std::string& plutil, const std::filesystem::path& app, const std::string& key);

// The command body: refusals ("update_busy", "not_connected", the state
// path's text, "update_none") as lib::Fail, then install_package; a failure
// is lib::Fail "update_failed\x1f<text>".
void install(lib::App& app);

}  // namespace kor::update
