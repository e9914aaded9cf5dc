// The command layer's dispatcher: the table of the 78 commands, argument
// decoding, the three ways a command is answered, the elastic blocking pool
// and the error-string protocol.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/core.hpp"
#include "shell/shell.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace kor::ctap2 {
class HidBackend;
}

namespace kor::lib {

class KeyDialog;

// ---- the error-string protocol ----

// The UI error string of any error value: a KeyError gives "key_cancelled"
// or its code, U+001F and its detail; an ApiError its code, or its code,
// U+001F and its reason; anything else its message followed by its causes.
std::string ui_error(const kor::Error& e);
std::string ui_error(const std::exception& e);

// Thrown by a command body to answer with a UI error string as it is.
struct Fail {
  std::string text;
};

// ---- invocations ----

struct RawBody {
  Bytes body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// A command's successful answer: JSON, or raw bytes.
struct Answer {
  std::variant<Json, Bytes> value;
  Answer() : value(Json(nullptr)) {}
  Answer(Json j) : value(std::move(j)) {}  // NOLINT: implicit on purpose
  static Answer bytes(Bytes b) {
    Answer a;
    a.value = std::move(b);
    return a;
  }
};

// The one-shot reply channel of an invocation. It must be used once; a
// channel dropped unused (a task the runtime never ran) answers
// "task {n} was cancelled".
class Reply {
 public:
  using Sink = std::function<void(bool ok, Answer value_or_error)>;
  Reply(Sink sink, std::uint64_t task_number = 0);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void ok(Answer a);
  void err(std::string text);
  bool answered() const { return answered_; }
  void set_task_number(std::uint64_t n) { task_ = n; }

 private:
  void send(bool ok, Answer a);
  Sink sink_;
  std::uint64_t task_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  std::variant<Json, RawBody> args = Json::object();
  std::string window;  // label of the calling window, from the web view itself
  std::shared_ptr<Reply> reply;
};

// Argument access by key, with the shell's argument-error texts.
class Args {
 public:
  Args(const std::string& command, const std::variant<Json, RawBody>& args) : command_(command), args_(args) {}

  std::string str(const std::string& key) const;
  std::optional<std::string> opt_str(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<bool> opt_bool(const std::string& key) const;
  std::optional<std::uint32_t> opt_u32(const std::string& key) const;
  std::vector<std::string> str_list(const std::string& key) const;
  // The value as it came (required, any JSON type).
  Json value(const std::string& key) const;
  // The raw request of a raw-body command; nullptr when the body was JSON.
  const RawBody* raw() const { return std::get_if<RawBody>(&args_); }

  // "invalid args `{key}` for command `{command}`: {reason}".
  Fail invalid(const std::string& key, const std::string& reason) const;

 private:
  const Json* lookup(const std::string& key) const;
  const Json& required(const std::string& key) const;
  const std::string& command_;
  const std::variant<Json, RawBody>& args_;
};

// "invalid type: {what the value is}, expected {expected}", as the JSON
// reader words a mismatch.
std::string type_mismatch(const Json& value, std::string_view expected);
std::string describe_json_value(const Json& value);

// ---- the blocking pool ----

// An elastic pool: a job never waits for a free thread, because a job may
// hold its thread for minutes (a security-key PIN prompt waits up to 300 s).
// Idle threads end after a while.
class BlockingPool {
 public:
  BlockingPool();
  ~BlockingPool();  // drops queued jobs, waits for running ones
  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  void worker();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// ---- the application handle ----

struct App {
  Shell& shell;
  Core& core;
  std::shared_ptr<KeyDialog> dialog;
  BlockingPool& pool;
  // Where security keys are found; nullptr: USB HID through hidapi.
  ctap2::HidBackend* keys = nullptr;
  // How often the event pump starts a history pass (tests shorten it).
  std::chrono::milliseconds history_every{600000};
};

// Runs slow work of a task. Task bodies already run on the blocking pool, so
// the closure runs on the task's own pool thread; its failure becomes the UI
// error string.
template <class F>
decltype(auto) run_blocking(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Fail&) {
    throw;
  } catch (const kor::Error& e) {
    throw Fail{ui_error(e)};
  } catch (const std::exception& e) {
    throw Fail{ui_error(e)};
  }
}

// The shared handles out of Core ("not_connected", "not_signed_in").
std::shared_ptr<session::Connection> connection(Core& core);
std::shared_ptr<messenger::Messenger> signed_in_messenger(Core& core);
// "profile" inside the data folder; the shell's error text as Fail.
std::filesystem::path profile_dir(App& app);

// ---- the command table ----

enum class CommandKind { Inline, Sync, Task };

// One command body; the context passed to every command.
struct Call {
  App& app;
  const Invocation& inv;
  Args args;
};
using CommandFn = Answer (*)(Call&);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  CommandFn fn;
};

const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

// The command handler: answers a known command by its path and returns true;
// returns false (leaving the reply untouched) for any other name.
bool invoke_handler(App& app, Invocation inv);

}  // namespace kor::lib
