// What the window tests against the test organisation server share: the
// server behind wireguard-go in a network namespace, in this process, with
// sign-in by password and authenticator app; accounts made directly on it,
// each with an enrollment link; every enrolled device approved as soon as it
// has enrolled; and one run of the real program per account on a shared
// virtual display.
#pragma once

#include <atomic>
#include <set>

#include "../../device/org.hpp"
#include "credentials.hpp"
#include "harness.hpp"

namespace kor::windowtest {

struct Account {
  std::string id;
  std::string password;
  std::string secret;  // of the authenticator app, base32
  std::string link;
};

class ApprovingOrg {
 public:
  kor::test::Org org;

  ApprovingOrg() {
    {
      std::lock_guard lock(org.api.state().mu);
      org.api.state().auth.level = "password_totp";
    }
    approver_ = std::thread([this] {
      std::set<std::string> approved;
      while (!done_.load()) {
        for (const auto& d : org.service.enrolled())
          if (d.verification_code && approved.insert(d.device_id).second) org.service.approve(*d.verification_code);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~ApprovingOrg() {
    done_ = true;
    approver_.join();
  }

  Account account(const std::string& username, const std::string& display_name, const std::string& password) {
    Account a;
    a.id = org.api.add_user(username, display_name, password);
    a.password = password;
    Bytes secret = orgserver::random_bytes(20);
    a.secret = orgserver::base32_encode(secret);
    {
      std::lock_guard lock(org.api.state().mu);
      org.api.state().users.at(a.id).totp_secret = secret;
    }
    a.link = org.service.mint_link(username);
    return a;
  }

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(org.api.state().mu);
    return f(org.api.state());
  }

  // Once the server holds two devices in the one conversation's group,
  // shows `user` as "available" (the probes' sign that both can talk),
  // unless `over` is set first. Join the thread.
  std::thread mark_available_when_grouped(const std::string& user, const std::atomic<bool>& over) {
    return std::thread([this, user, &over] {
      while (!over.load()) {
        bool joined = with_state([&](orgserver::State& st) {
          auto& m = st.messaging;
          if (m.conversations.size() != 1 || m.conversations.begin()->second.group_devices.size() != 2) return false;
          m.presence[user] = "available";
          return true;
        });
        if (joined) return;
        std::this_thread::sleep_for(100ms);
      }
    });
  }

 private:
  std::atomic<bool> done_{false};
  std::thread approver_;
};

// One run of the program with its own home and probe.
struct AppRun {
  Home home;
  pid_t pid = -1;
  bool exited = false;

  AppRun(const std::string& probe, const Account& a) : home({"harness/probe_lib.js", probe}) {
    home.fill("__LINK__", a.link);
    home.fill("__PASSWORD__", a.password);
    home.fill("__SECRET__", a.secret);
  }
  ~AppRun() {
    if (!exited) stop(pid);
  }
  void start(const VirtualDisplay& x) {
    pid = spawn({KORVALE_BIN}, home.env(x.display, "disabled:"), (home.dir / "korvale.log").string());
  }
  // Waits for the probe's end; the program stops itself once it reported.
  void wait(std::chrono::seconds limit) {
    exited = wait_exit(pid, limit);
    if (!exited) stop(pid);
  }
  std::string report() const { return slurp(home.dir / "report.txt"); }
  std::string log() const { return slurp(home.dir / "korvale.log"); }
  // Keeps the picture of the window with the other test results.
  bool keep_screenshot(const std::string& name) const {
    fs::path shot = home.dir / "screenshot.png";
    std::error_code ec;
    if (fs::file_size(shot, ec) < 1000) return false;
    fs::path results = fs::path(KOR_BINARY_DIR) / "test-results";
    fs::create_directories(results);
    return fs::copy_file(shot, results / name, fs::copy_options::overwrite_existing, ec);
  }
};

}  // namespace kor::windowtest
