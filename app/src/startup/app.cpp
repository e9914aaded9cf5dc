#include "startup/app.hpp"

#include "update/release.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/bridge.hpp"
#include "commands/dispatch.hpp"
#include "commands/keydialog.hpp"
#include "messaging/messenger_start.hpp"
#include "messaging/ring.hpp"
#include "startup/profile_lock.hpp"

namespace kor::lib {

namespace {

// Freezes Object.prototype before any page script runs.
constexpr const char* kFreezeScript = "Object.freeze(Object.prototype);";

struct ContextJob {
  std::unique_ptr<AppContext> result;
  bool failed = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = std::make_unique<AppContext>(generated_context(embedded_asset_files()));
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

AppContext generated_context(const std::vector<AssetFile>& files) {
  AppContext ctx;
  ctx.config = &app_config();
  ctx.assets.files = files;
  std::sort(ctx.assets.files.begin(), ctx.assets.files.end(),
            [](const AssetFile& a, const AssetFile& b) { return a.path < b.path; });
  ctx.init_scripts = {kFreezeScript, Bridge::init_script()};
  for (const auto& s : ctx.init_scripts) ctx.assets.global_hashes.push_back(csp_hash(s));
  ctx.assets.page_hashes["/index.html"] = {};
  return ctx;
}

int run(int argc, char** argv) {
  avoid_session_bus_autolaunch();
  paint_on_cpu_without_gpu();
  set_script_engine_options();
  try {
    update::release_key();
  } catch (const std::exception&) {
    std::fprintf(stderr, "korvale: embedded release key\n");
    std::exit(101);
  }
  // One program per profile, decided before anything of the profile is
  // read or written.
  ProfileLock lock;
  try {
    lock = take_profile_lock(profile_data_dir(app_config().identifier));
  } catch (const std::exception& e) {
    lock.error = e.what();
  }
  if (lock.state == ProfileLockState::unusable)
    std::fprintf(stderr, "korvale: the profile cannot be locked against a second program: %s\n", lock.error.c_str());
  // The context is built on a thread with a large stack, joined at once.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  if (pthread_create(&thread, &attr, context_thread_main, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "korvale: the generated context failed during its creation\n");
    std::exit(101);
  }

#ifdef KOR_TEST_SWITCHES
  // Test builds only: a run told so rings (and lets its calls ring) for a
  // shorter time.
  if (const char* ms = std::getenv("KORVALE_TEST_RING_MS"); ms && *ms) {
    ring::Settings s;
    s.timeout = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
    if (s.timeout.count() > 0) ring::configure(s);
  }
#endif
  Core core;
  core.update_checker_enabled = true;
  auto dialog = std::make_shared<KeyDialog>();
  // The pool outlives nothing: the process ends without waiting for jobs.
  auto* pool = new BlockingPool();
  GtkShell shell(std::move(*job.result));
  App app{shell, core, dialog, *pool};
  shell.attach(app);
  int code = shell.run(argc, argv, lock.state == ProfileLockState::taken);
  // The journal goes into "mls.secret", so that an older version started
  // next finds the groups where this run left them.
  close_messenger_at_quit(core, std::chrono::seconds(5));
  std::fflush(nullptr);
  // Running jobs (a PIN prompt may wait for minutes) are not waited for.
  std::_Exit(code);
}

}  // namespace kor::lib
