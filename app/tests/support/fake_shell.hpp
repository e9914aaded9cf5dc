// A shell without windows on screen, for driving the command layer in tests:
// it records events, keeps a set of window labels and answers dialogs and
// notifications as configured.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "shell/shell.hpp"

namespace kor::test {

using lib::Json;

// Methods lock m_ around their use of the fields, so commands may call them from other threads
// while a test waits. The public fields are both log and configuration: a test fills open_error,
// picked or save_to before the call and reads opened, closed or events after it. Reading a field
// directly takes no lock, so it belongs to moments when no command is running; take_events,
// prepared and times_closed serve the others.
class FakeShell : public lib::Shell {
 public:
  struct Event {
    std::string target;  // "*" for every window
    std::string name;
    Json payload;
  };

  explicit FakeShell(std::filesystem::path root) : root_(std::move(root)) {}

  bool has_window(const std::string& label) override {
    std::lock_guard l(m_);
    return windows_.count(label) != 0;
  }
  std::optional<std::string> open_window(const lib::WindowSpec& spec) override {
    std::lock_guard l(m_);
    // A configured error returns before anything is recorded: the label is not added, a prepared
    // window stays prepared and opened does not grow.
    if (open_error) return open_error;
    windows_.insert(spec.label);
    prepared_.erase(spec.label);  // a window made ready becomes this one
    opened.push_back(spec);
    return std::nullopt;
  }
  void prepare_window(const lib::WindowSpec& spec, std::chrono::milliseconds limit) override {
    std::lock_guard l(m_);
    // The limit is only stored for the test to compare; nothing here expires. Preparing does not
    // make has_window true, and preparing the same label again replaces the limit.
    prepared_[spec.label] = limit;
  }
  void discard_prepared_window(const std::string& label) override {
    std::lock_guard l(m_);
    prepared_.erase(label);
  }
  // The windows made ready and not yet opened, with their time limits.
  std::map<std::string, std::chrono::milliseconds> prepared() {
    std::lock_guard l(m_);
    return prepared_;
  }
  std::optional<lib::Display> primary_display() override {
    std::lock_guard l(m_);
    return display;
  }
  bool set_route(const std::string& label, const std::string& route, const std::string& title) override {
    std::lock_guard l(m_);
    if (!windows_.count(label)) return false;
    routed.push_back({label, route, title});
    return true;
  }
  void bring_to_front(const std::string& label) override {
    std::lock_guard l(m_);
    fronted.push_back(label);
  }
  bool close_window(const std::string& label) override {
    std::lock_guard l(m_);
    // Recorded before the lookup, so closing an unknown label counts in times_closed too, although
    // the result is false.
    closed.push_back(label);
    return windows_.erase(label) != 0;
  }
  std::optional<bool> is_fullscreen(const std::string& label) override {
    std::lock_guard l(m_);
    if (!windows_.count(label)) return std::nullopt;
    // operator[] adds a missing entry as false, so a window is not fullscreen until set_fullscreen
    // says so. close_window leaves the entry, so a label opened again keeps its old value.
    return fullscreen_[label];
  }
  std::optional<std::string> set_fullscreen(const std::string& label, bool on) override {
    std::lock_guard l(m_);
    fullscreen_[label] = on;
    return std::nullopt;
  }
  void set_content_protection(const std::string& label, bool on) override {
    std::lock_guard l(m_);
    protection[label] = on;
  }
  std::optional<bool> is_focused(const std::string& label) override { return window_state(label, 0); }
  std::optional<bool> is_minimized(const std::string& label) override { return window_state(label, 1); }
  std::optional<bool> is_visible(const std::string& label) override { return window_state(label, 2); }
  // Focused, minimised, visible; a window without a set state is in front.
  void set_window_state(const std::string& label, std::optional<bool> focused, std::optional<bool> minimized,
                        std::optional<bool> visible) {
    std::lock_guard l(m_);
    // An empty optional makes the matching query answer nullopt even for an open window. The order
    // here is the one window_state indexes by.
    states_[label] = {focused, minimized, visible};
  }
  void emit_all(const std::string& event, const Json& payload) override {
    std::lock_guard l(m_);
    events.push_back({"*", event, payload});
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard l(m_);
    events.push_back({label, event, payload});
  }
  std::optional<std::vector<std::filesystem::path>> pick_files(bool, const std::vector<lib::FileFilter>&) override {
    // Called before the lock is taken, because m_ is not recursive: the callback may use this
    // shell itself, for example to close a window under the open dialog.
    if (on_pick) on_pick();
    std::lock_guard l(m_);
    return picked;
  }
  std::optional<std::filesystem::path> save_dialog(const std::string& suggested) override {
    std::lock_guard l(m_);
    suggested_names.push_back(suggested);
    return save_to;
  }
  std::optional<std::string> post_notification(const std::string& title, const std::string& body,
                                               bool sound) override {
    std::lock_guard l(m_);
    // Recorded even when notification_error makes the call fail. Entry i here and in
    // notification_sounds belong to the same call; title "Hi" and body "there" give "Hi|there".
    notifications.push_back(title + "|" + body);
    notification_sounds.push_back(sound);
    return notification_error;
  }
  void withdraw_notification(const std::string& tag) override {
    std::lock_guard l(m_);
    withdrawn.push_back(tag);
  }
  std::string notification_permission() override { return "granted"; }
  // Runs fn at once on the calling thread without holding m_, so fn may call the shell and its
  // effects are there on return.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::filesystem::path data_dir() override { return root_ / "data"; }
  std::filesystem::path config_dir() override { return root_ / "config"; }

  void add_window(const std::string& label) {
    std::lock_guard l(m_);
    windows_.insert(label);
  }
  std::vector<Event> take_events() {
    std::lock_guard l(m_);
    return std::exchange(events, {});
  }
  // How often `label` was closed so far (a delayed close may be running).
  size_t times_closed(const std::string& label) {
    std::lock_guard l(m_);
    return static_cast<size_t>(std::count(closed.begin(), closed.end(), label));
  }

  std::vector<Event> events;
  std::vector<std::string> fronted, closed, notifications;
  std::vector<std::string> withdrawn;  // the tags of withdrawn notifications
  std::vector<bool> notification_sounds;
  std::map<std::string, bool> protection;
  std::optional<std::vector<std::filesystem::path>> picked;
  std::optional<std::string> notification_error;
  std::function<void()> on_pick;  // runs while the dialog would be open
  std::vector<lib::WindowSpec> opened;
  // The windows given another route: {label, route, title}.
  std::vector<std::array<std::string, 3>> routed;
  std::optional<std::string> open_error;  // every open_window fails with it
  std::optional<lib::Display> display;
  std::optional<std::filesystem::path> save_to;  // the save dialog's choice
  std::vector<std::string> suggested_names;

 private:
  std::filesystem::path root_;
  std::mutex m_;
  std::map<std::string, std::chrono::milliseconds> prepared_;
  std::set<std::string> windows_;
  std::map<std::string, bool> fullscreen_;
  std::map<std::string, std::array<std::optional<bool>, 3>> states_;

  // Takes m_ itself, so callers must not hold it. An unknown window gives nullopt; an open one
  // without a set state gives true for 0 (focused), false for 1 (minimised) and true for 2
  // (visible).
  std::optional<bool> window_state(const std::string& label, int which) {
    std::lock_guard l(m_);
    if (!windows_.count(label)) return std::nullopt;
    auto it = states_.find(label);
    if (it == states_.end()) return which == 0 || which == 2;
    return it->second[static_cast<size_t>(which)];
  }
};

// Collects the answers of invocations and waits for them.
struct Answers {
  struct One {
    bool ok;
    lib::Answer value;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<One> got;

  // The callback keeps a bare pointer to this Answers, so the object must outlive each reply
  // handed out, including one answered after a wait timed out.
  std::shared_ptr<lib::Reply> reply() {
    return std::make_shared<lib::Reply>([this](bool ok, lib::Answer a) {
      std::lock_guard l(m);
      got.push_back({ok, std::move(a)});
      cv.notify_all();
    });
  }
  // n counts the answers since construction, not new ones: after two answers, waiting for another
  // needs n = 3. A timeout returns false.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
};

}  // namespace kor::test
