// The installer end to end in a temporary folder: a bundle of the running
// version, a release of the next version made from it, the real tool
// stand-ins, and the guard.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "kor_test/temp_tree.hpp"
#include "release_maker.hpp"
#include "update/bundle.hpp"
#include "update/guard.hpp"
#include "update/install.hpp"
#include "update/state.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "zip_writer.hpp"

namespace kor::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRunning = "0.2.41";
// kConfirms and several expected messages spell this version out, so they have to change together
// with it.
const std::string kNext = "0.2.42";
const std::string kIdentifier = "app.korvale.Korvale";

std::string read(const fs::path& p) { return fsx::read_file(p); }

// The temporary stream is closed at the end of its statement, so the data is on file before the
// permissions are set. They replace whatever the file had; the default is 0600.
void write(const fs::path& p, const std::string& data, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(p, perms);
}

const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A bundle whose program is `program` (a file copied in, or a script).
void make_bundle(const fs::path& dir, const std::string& version, const std::string& program_text) {
  std::string plist = read(fs::path(KOR_BINARY_DIR) / "app/generated/Info.plist");
  size_t at = plist.find("<key>CFBundleShortVersionString</key>");
  // Takes the first string element after the key; 8 is the length of "<string>", so s is where the
  // old version begins. The generated plist must hold the key.
  size_t s = plist.find("<string>", at) + 8;
  plist.replace(s, plist.find("</string>", s) - s, version);
  write(dir / "Contents/Info.plist", plist);
  write(dir / "Contents/MacOS/korvale", program_text, kExec);
  // The length is given because the text contains zero bytes; without it the string would end
  // after "icns".
  write(dir / "Contents/Resources/Korvale.icns", std::string("icns\0\0\0\x08", 8));
}

std::string key(const char* path) { return read(path); }

// The members are initialised from one another in the order of declaration, so tree has to stay
// first and state last. Only the profile folder is created here; make_bundle creates Applications
// when it writes the bundle.
struct Folder {
  kor::test::TempTree tree;
  fs::path root = tree.path, apps = root / "Applications", bundle = apps / "Korvale.app", profile = root / "profile",
           state = profile / kStateFile;
  Folder() { fs::create_directories(profile); }
};

// A process that ends shortly, standing for the installing application.
pid_t short_lived() {
  // The child lives for 0.3 s and leaves through _exit, so it runs none of the exit handlers or
  // buffer flushes copied from the test process. The caller has to reap it with waitpid.
  pid_t p = fork();
  if (p == 0) {
    usleep(300000);
    _exit(0);
  }
  return p;
}

// What the installer reported through its callbacks. env_for binds them to this object by
// reference, so it must outlive the InstallEnv.
struct Outcome {
  std::vector<std::string> phases;
  bool exited = false;
};

InstallEnv env_for(const Folder& f, const std::string& archive, Outcome& run, pid_t installer) {
  InstallEnv env;
  env.executable = f.bundle / "Contents/MacOS/korvale";
  env.state_path = f.state;
  env.identifier = kIdentifier;
  env.installer_pid = installer;
  // Returns the given archive whatever package is asked for, which lets a test pair a package with
  // an archive that does not match it.
  env.download = [archive](const ReleasePackage&) { return archive; };
  env.set_phase = [&run](const std::string& s, const std::optional<std::string>& e) {
    // A phase with an error becomes one string, such as "failed: archive size differs"; one
    // without stays as it is.
    run.phases.push_back(s + (e ? ": " + *e : ""));
  };
  env.exit_app = [&run] { run.exited = true; };
  return env;
}

release::MadeRelease next_release(const Folder& f, const std::string& program, const std::string& version = kNext,
                                  const std::string& identifier = "") {
  fs::path src = f.root / "next-src/Korvale.app";
  // Source and work folders are the same for each call, so a new release replaces the previous one
  // on disk. Anything needed from next-work has to be read before the next call.
  fs::remove_all(src);
  // The source carries the running version; the release's own version is handed to make_release
  // through the options.
  make_bundle(src, kRunning, program);
  release::ReleaseOptions o;
  o.version = version;
  o.release_private_pem = key(KOR_RELEASE_PRIVATE_KEY);
  o.bundle_private_pem = key(KOR_BUNDLE_PRIVATE_KEY);
  o.identifier = identifier;
  return release::make_release(src, o, f.root / "next-work");
}

// Goes through the signature check and the parser instead of filling a ReleasePackage by hand, so
// the tests use what a signed answer yields. The release must have a client_mac part, which is
// dereferenced unchecked.
ReleasePackage package_of(const release::MadeRelease& r) {
  Release parsed = parse_release(verify_release(r.answer));
  return *parsed.client_mac;
}

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Asks once more after the deadline, so a condition that came true during the last 50 ms sleep
  // still counts.
  return f();
}

// Confirms a start by writing its version, without a newline, to the file named in the
// environment, then stays alive for a second.
const std::string kConfirms = "#!/bin/sh\nprintf 0.2.42 > \"$KORVALE_UPDATE_MARKER\"\nsleep 1\n";

TEST(InstallEndToEnd, NewVersionConfirmsAndLeftoversGo) {
  Folder f;
  // The running version is this build's program, so the guard is real.
  make_bundle(f.bundle, kRunning, read(fs::path(KOR_BINARY_DIR) / "app/korvale"));
  auto rel = next_release(f, kConfirms);
  Outcome run;
  pid_t installer = short_lived();
  auto failure = install_package(package_of(rel), env_for(f, rel.archive, run, installer));
  ASSERT_EQ(failure, std::nullopt);
  waitpid(installer, nullptr, 0);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.phases, std::vector<std::string>{"installing"});
  EXPECT_EQ(read(f.bundle / "Contents/MacOS/korvale"), kConfirms);
  // A finished install has already swapped the bundles but keeps the previous one as "old",
  // because the guard may still have to put it back.
  EXPECT_TRUE(fs::exists(sibling_path(f.bundle, "old") / "Contents/MacOS/korvale"));
  EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "update-" + kNext)));
  // The guard works in a process of its own after install_package has returned, so its result is
  // polled for in the log.
  ASSERT_TRUE(wait_for([&] { return read(f.profile / kLogFile).find("guard: 0.2.42 started") != std::string::npos; }, 60s))
      << read(f.profile / kLogFile);
  EXPECT_FALSE(fs::exists(f.profile / kMarkerFile));
  EXPECT_FALSE(load_saved(f.state).failed);
  // make_bundle wrote the program with kExec, which is 0750, so the expected 0755 is not simply
  // what the source had.
  EXPECT_EQ(fs::status(f.bundle / "Contents/MacOS/korvale").permissions() & fs::perms::all,
            fs::perms(0755));

  // The next start's cleanup removes the leftovers, and only those.
  fs::create_directories(sibling_path(f.bundle, "update-1.4.0"));
  fs::create_directories(sibling_path(f.bundle, "update-failed"));
  // "older" and "update" only resemble the leftovers "old" and "update-<something>". They must
  // survive, which a loose prefix match would not allow.
  fs::create_directories(sibling_path(f.bundle, "older"));
  fs::create_directories(sibling_path(f.bundle, "update"));
  remove_leftovers_of(f.bundle);
  EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "old")));
  EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "update-1.4.0")));
  EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "update-failed")));
  EXPECT_TRUE(fs::exists(sibling_path(f.bundle, "older")));
  EXPECT_TRUE(fs::exists(sibling_path(f.bundle, "update")));
  EXPECT_TRUE(fs::exists(f.bundle));
}

// The old bundle's program is a script that ignores --update-guard; the
// guard runs in this process with short waits.
struct Rollback {
  Folder f;
  const std::string old_program = "#!/bin/sh\nexit 0\n";

  // Installs the new program over the old one, then runs the guard and returns its exit code,
  // which is 1 after a rollback. The guard started by the installer is the old script and exits at
  // once, so only the call here acts on the bundle.
  int install_then_guard(const std::string& new_program, GuardTimes times) {
    make_bundle(f.bundle, kRunning, old_program);
    auto rel = next_release(f, new_program);
    Outcome run;
    EXPECT_EQ(install_package(package_of(rel), env_for(f, rel.archive, run, 0)), std::nullopt);
    // Written after the install, so that it is in place when the guard begins. Taking it for a
    // confirmation would keep a version that never answered.
    write(f.profile / kMarkerFile, "stale");
    return guard({"1", kNext, f.state.string(), f.bundle.string()}, times);
  }
};

TEST(InstallEndToEnd, NewVersionThatStopsIsRolledBack) {
  Rollback r;
  GuardTimes t{0ms, 10ms, 10s, 20ms};
  EXPECT_EQ(r.install_then_guard("#!/bin/sh\nexit 3\n", t), 1);
  EXPECT_EQ(read(r.f.bundle / "Contents/MacOS/korvale"), r.old_program);
  EXPECT_FALSE(fs::exists(sibling_path(r.f.bundle, "old")));
  EXPECT_FALSE(fs::exists(sibling_path(r.f.bundle, "update-failed")));
  auto failed = load_saved(r.f.state).failed;
  // An assertion that ends the test here, because the lines below dereference the optional.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->version, kNext);
  EXPECT_EQ(failed->error, "the new version stopped at start (exit status: 3)");
  EXPECT_NE(read(r.f.profile / kLogFile).find("guard: 0.2.42 did not start (the new version stopped at start (exit status: 3)); previous version put back"),
            std::string::npos);
}

TEST(InstallEndToEnd, NewVersionThatNeverConfirmsIsRolledBack) {
  Rollback r;
  // The waits are 1 s at most, far below the script's 30 s sleep, so the guard gives up while the
  // new program is still running.
  GuardTimes t{0ms, 10ms, 1s, 20ms};
  // The stale marker of an earlier run does not confirm this start.
  EXPECT_EQ(r.install_then_guard("#!/bin/sh\nsleep 30\n", t), 1);
  EXPECT_EQ(read(r.f.bundle / "Contents/MacOS/korvale"), r.old_program);
  // The message is fixed text: it says 2 minutes although this run waited a second at most.
  EXPECT_EQ(load_saved(r.f.state).failed->error, "the new version did not answer within 2 minutes");
}

// The installer killed at random moments of staging and swapping: the folder
// always holds a whole "Korvale.app", the running version or the new one,
// and the next start of the version in place finishes a swap cut short.
TEST(InstallEndToEnd, KilledInstallsAlwaysLeaveAWholeApp) {
  Folder f;
  const std::string old_program = "#!/bin/sh\nexit 0\n";
  make_bundle(f.bundle, kRunning, old_program);
  const std::string plist = read(f.bundle / "Contents/Info.plist");
  auto rel = next_release(f, kConfirms);
  const ReleasePackage package = package_of(rel);
  const unsigned seed = std::random_device{}();
  // Prints the seed with any failure, so the same sequence of delays can be tried again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Stops at the first failed round, since a later one would start from a folder in an unknown
  // state.
  for (int round = 0; round < 30 && !HasFailure(); ++round) {
    pid_t child = fork();
    if (child == 0) {
      Outcome run;
      // Runs in the forked child, so only its changes on disk reach the test; the Outcome is lost
      // with the process.
      install_package(package, env_for(f, rel.archive, run, 1));
      _exit(0);
    }
    ASSERT_GT(child, 0);
    // 0 to 800 ms spreads the kills from before the first step to after a finished install; either
    // end is a valid round.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(rng)));
    // SIGKILL cannot be caught, so the installer gets no chance to tidy up. A child that has
    // already finished stays a zombie until the waitpid below, so its pid cannot have passed to
    // another process.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    const std::string program = read(f.bundle / "Contents/MacOS/korvale");
    ASSERT_TRUE(program == old_program || program == kConfirms) << "round " << round;
    const bool updated = program == kConfirms;
    EXPECT_FALSE(read(f.bundle / "Contents/Info.plist").empty());
    EXPECT_FALSE(read(f.bundle / "Contents/Resources/Korvale.icns").empty());
    // Gets the version found in place, as the next start of that program would. The staging folder
    // must be gone afterwards whichever side of the swap the kill hit.
    finish_interrupted_swap(f.bundle, updated ? kNext : kRunning);
    EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "update-" + kNext)));
    if (updated) {
      // The previous version is kept for the guard; put it back for the next round.
      EXPECT_EQ(read(sibling_path(f.bundle, "old") / "Contents/MacOS/korvale"), old_program);
      // Without this the next round would start from the new version, and its check for the old
      // program would mean nothing.
      restore_previous(f.bundle);
      ASSERT_EQ(read(f.bundle / "Contents/MacOS/korvale"), old_program);
      ASSERT_EQ(read(f.bundle / "Contents/Info.plist"), plist);
    }
  }
}

// The guard needs four arguments, the first a positive whole number. Refused are none, three,
// trailing letters, zero, a negative number and one too large for 32 bits; the result 2 differs
// from the 1 of a rollback.
TEST(Guard, UnusableArguments) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"1", "0.2.42", "/x"}, {"1a", "v", "s", "b"}, {"0", "v", "s", "b"}, {"-5", "v", "s", "b"},
           {"99999999999", "v", "s", "b"}})
    EXPECT_EQ(guard(args), 2) << args.size();
}

TEST(Guard, MarkerIsNotHandedToChildren) {
  setenv(kMarkerVariable, "/nowhere/update-ok", 1);
  take_marker_variable();
  EXPECT_EQ(getenv(kMarkerVariable), nullptr);
  // Set again after it was taken, to show that child_environment drops the variable by itself and
  // does not rely on take_marker_variable having run.
  setenv(kMarkerVariable, "/nowhere/update-ok", 1);
  for (const auto& e : child_environment({}))
    EXPECT_NE(e.rfind(std::string(kMarkerVariable) + "=", 0), 0u) << e;
  // The environment belongs to the whole test process, so the variable is removed before other
  // tests run.
  unsetenv(kMarkerVariable);
}

// Each bad release is refused, and the running installation stays as it was.
TEST(InstallEndToEnd, BadReleasesLeaveTheInstallationUntouched) {
  Folder f;
  const std::string program = "#!/bin/sh\nexit 0\n";
  make_bundle(f.bundle, kRunning, program);
  auto good = next_release(f, kConfirms);
  ReleasePackage pkg = package_of(good);

  // Reads the signed bundle that the last next_release left in next-work, so it has to run before
  // the releases further down replace it.
  auto bundle_files = [&](const release::MadeRelease& r) {
    std::vector<zipw::ZipEntry> v;
    for (auto n : kBundleFiles) {
      std::string rel = std::string(n).substr(std::string("Korvale.app/").size());
      v.push_back({std::string(n), read(f.root / "next-work/Korvale.app" / rel), true});
    }
    (void)r;
    return v;
  };
  // Recomputes size and digest for the altered archive, so it passes those two checks and is
  // refused for its contents. The other fields stay those of the good release.
  auto repackage = [&](std::vector<zipw::ZipEntry> v) {
    std::string a = zipw::make_zip(v);
    ReleasePackage p = pkg;
    p.size = a.size();
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(a.data(), a.size(), md, &len, EVP_sha256(), nullptr);
    p.sha256 = hex_encode(md, len);
    return std::make_pair(p, a);
  };

  std::string tampered = good.archive;
  // A single flipped bit keeps the size, so the digest is what fails.
  tampered[tampered.size() / 2] ^= 1;
  auto dup = bundle_files(good);
  dup[3] = dup[0];
  auto extra = bundle_files(good);
  extra.push_back({"Korvale.app/Contents/MacOS/helper", "x"});
  auto bomb = bundle_files(good);
  // The entry holds 8 MiB of zeros, which deflate to very little, but declares 16 bytes.
  bomb[2] = {bomb[2].name, std::string(8 << 20, '\0'), true, 16};
  auto resigned_exec = bundle_files(good);
  // The other entries keep their contents, so names and sizes are in order and only the signature
  // can tell.
  resigned_exec[1].data = "#!/bin/sh\necho changed\n";

  struct Case {
    std::string name;
    ReleasePackage package;
    std::string archive;
    std::string error;
  };
  std::vector<Case> cases = {
      {"tampered", pkg, tampered, "archive SHA-256 differs"},
      {"oversized", pkg, good.archive + "x", "archive size differs"},
      {"duplicate entries", repackage(dup).first, repackage(dup).second, "the update has a file twice: Korvale.app/Contents/Info.plist"},
      {"extra entry", repackage(extra).first, repackage(extra).second,
       "unexpected file in archive: Korvale.app/Contents/MacOS/helper"},
      {"zip bomb", repackage(bomb).first, repackage(bomb).second, "Korvale.app/Contents/Resources/Korvale.icns: size differs"},
      {"changed program", repackage(resigned_exec).first, repackage(resigned_exec).second,
       "the app's signature does not verify: "},
  };
  // Made with the same keys as the good release, so the signatures hold and the identifier is the
  // only thing wrong.
  auto other_id = next_release(f, kConfirms, kNext, "com.example.Other");
  cases.push_back({"wrong identifier", package_of(other_id), other_id.archive, "the update is not Korvale"});
  auto other_version = next_release(f, kConfirms, "0.2.43");
  ReleasePackage claimed = package_of(other_version);
  // Size and digest still match the archive, so the mismatch shows only when the bundle's own
  // version is compared.
  claimed.version = pkg.version;  // described as 0.2.42, holds 0.2.43
  cases.push_back({"wrong version", claimed, other_version.archive, "the update is not version 0.2.42"});

  for (const auto& c : cases) {
    Outcome run;
    auto failure = install_package(c.package, env_for(f, c.archive, run, 0));
    ASSERT_TRUE(failure) << c.name;
    // Compares only the beginning, because the signature error goes on with a detail that the
    // table leaves out.
    EXPECT_EQ(failure->substr(0, c.error.size()), c.error) << c.name << ": " << *failure;
    EXPECT_FALSE(run.exited);
    EXPECT_EQ(run.phases.back(), "failed: " + *failure);
    EXPECT_EQ(read(f.bundle / "Contents/MacOS/korvale"), program) << c.name;
    // No "old" folder means that the refusal came before the swap, not that a swap was undone.
    EXPECT_FALSE(fs::exists(sibling_path(f.bundle, "old"))) << c.name;
    // The cases share one state file, so each refusal must replace the error saved by the case
    // before it.
    EXPECT_EQ(load_saved(f.state).failed->error, *failure);
  }
}

}  // namespace
}  // namespace kor::update
