/*
 * Takes a named command with its arguments, finds its function in a fixed table, runs it and
 * answers its reply. Inline and Sync commands run on the caller's thread, while Task commands go
 * to a pool that adds threads when too few are idle and lets idle ones end. A body reads its input
 * through Args, which throws Fail on a missing or mistyped value, and run_body turns the result or
 * the exception into the answer. A reply dropped without an answer reports itself as cancelled, so
 * closing the pool still answers the commands left in its queue.
 */
#include "commands/dispatch.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands/commands.hpp"

namespace kor::lib {

// ---- replies ----

Reply::Reply(Sink sink, std::uint64_t task_number) : sink_(std::move(sink)), task_(task_number) {}

// Covers work that was dropped unrun: task 7 then answers the error "task 7 was cancelled". After
// ok or err this does nothing.
Reply::~Reply() {
  if (!answered_) send(false, Answer(Json("task " + std::to_string(task_) + " was cancelled")));
}

void Reply::ok(Answer a) { send(true, std::move(a)); }
void Reply::err(std::string text) { send(false, Answer(Json(std::move(text)))); }

// The one way out for ok, err and the destructor. The exchange tests and sets the flag in one
// step, so two threads cannot both take themselves for the first.
void Reply::send(bool ok, Answer a) {
  if (answered_.exchange(true)) {
    // A second answer is a broken invariant of the dispatcher.
    std::fprintf(stderr, "internal fault: a command was answered twice\n");
    std::abort();
  }
  // Without a sink the answer is discarded, but the reply still counts as answered.
  if (sink_) sink_(ok, std::move(a));
}

// ---- arguments ----

Fail Args::invalid(const std::string& key, const std::string& reason) const {
  // Builds the failure and leaves the throw to the caller, so that code outside this class, such
  // as read_owner, can report in the same form.
  return Fail{"invalid args `" + key + "` for command `" + command_ + "`: " + reason};
}

// Answers null for a missing key and for arguments that are not an object. A key that is present
// with a JSON null gives a valid pointer to that null. A raw byte body throws, even when the key
// is optional. The pointer leads into `args_` and must not outlive this object.
const Json* Args::lookup(const std::string& key) const {
  if (std::holds_alternative<RawBody>(args_))
    throw invalid(key, "command " + command_ + " expected a value for key " + key +
                           " but the IPC call used a bytes payload");
  const Json& obj = std::get<Json>(args_);
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// A JSON null counts as present here, so {"link": null} is refused by str as a wrong type and not
// as a missing key.
const Json& Args::required(const std::string& key) const {
  const Json* v = lookup(key);
  if (!v) throw invalid(key, "command " + command_ + " missing required key " + key);
  return *v;
}

std::string Args::str(const std::string& key) const {
  const Json& v = required(key);
  if (!v.is_string()) throw invalid(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

// A missing key and a null mean the same: no value. Any other type is still an error, not a silent
// nullopt.
std::optional<std::string> Args::opt_str(const std::string& key) const {
  const Json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw invalid(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

// Nothing is converted: 1, 0 and "true" are refused.
bool Args::boolean(const std::string& key) const {
  const Json& v = required(key);
  if (!v.is_boolean()) throw invalid(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> Args::opt_bool(const std::string& key) const {
  const Json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throw invalid(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

// 4294967295 is accepted and 4294967296 is refused as out of range. A negative number such as -1
// is an integer but not unsigned, so it gets the same "invalid value" text, while 1.5 or a string
// is reported as a wrong type.
std::optional<std::uint32_t> Args::opt_u32(const std::string& key) const {
  const Json* v = lookup(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) throw invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer()) throw invalid(key, "invalid value: " + describe_json_value(*v) + ", expected u32");
  throw invalid(key, type_mismatch(*v, "u32"));
}

// One item that is not a string refuses the whole list. An empty array is fine and gives an empty
// list.
std::vector<std::string> Args::str_list(const std::string& key) const {
  const Json& v = required(key);
  if (!v.is_array()) throw invalid(key, type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw invalid(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Hands out a copy of any JSON value, null included; the caller has to check its shape.
Json Args::value(const std::string& key) const { return required(key); }

// ---- the blocking pool ----

namespace {
// How long a worker without work waits before its thread ends.
constexpr auto kIdleExit = std::chrono::seconds(10);
}

BlockingPool::BlockingPool() = default;

// Jobs still queued are dropped, but running ones are waited for, so a job that never returns
// would hold this up for good.
BlockingPool::~BlockingPool() {
  // Declared outside the locked block, so the jobs are destroyed with the mutex free. Their
  // replies call sinks on the way, and a sink that submitted again would otherwise deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();  // their replies answer "task {n} was cancelled"
  std::unique_lock lock(mutex_);
  // The workers are detached and use this object's members, so the count is the only way to know
  // that the last one has finished.
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // dropping the job answers its reply as cancelled
  }
  queue_.push_back(std::move(job));
  // A woken worker still counts as idle until it holds the lock, so the count is compared with the
  // whole queue, this job included. With one idle worker and two queued jobs, a new thread is
  // started; with two idle and one queued, a wake-up is enough.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  // Counted under the lock before the thread exists, so the destructor also waits for a worker
  // that has not begun to run.
  ++threads_;
  lock.unlock();
  // Without a thread the count would stay raised and the destructor would wait forever, so the
  // program ends here instead.
  try {
    std::thread([this] { worker(); }).detach();
  } catch (...) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

// Holds the mutex all the time except while a job runs and is destroyed. Queued work is taken
// before `stopping_` is looked at.
void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      // False only when the time ran out with no job and no stop, and then the thread ends. A
      // spurious wake-up goes back to waiting.
      bool woke = cv_.wait_for(lock, kIdleExit, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // An exception leaving the job would end the program, since nothing on this thread catches it;
    // run_body therefore turns exceptions into replies.
    job();
    // Destroys the job while the mutex is free. Left to the end of the loop body, that would
    // happen under the lock, along with whatever the captured invocation does when released.
    job = nullptr;
    lock.lock();
  }
  --threads_;
  // Notified with the mutex still held, so the destructor cannot wake, return and take `done_cv_`
  // away while the notify is running.
  done_cv_.notify_all();
}

// ---- shared accessors ----

std::shared_ptr<session::Connection> connection(Core& core) {
  // The caller gets its own shared pointer, so the connection stays alive for its work even if
  // forget_device clears the slot meanwhile.
  auto c = core.connection.get();
  if (!c) throw Fail{"not_connected"};
  return c;
}

std::shared_ptr<messenger::Messenger> signed_in_messenger(Core& core) {
  auto m = core.messenger.get();
  if (!m) throw Fail{"not_signed_in"};
  return m;
}

// Turns a failure to find the data folder into Fail, the type that connect and forget_device catch
// around this call to clean up first.
std::filesystem::path profile_dir(App& app) {
  try {
    return app.shell.data_dir() / "profile";
  } catch (const std::exception& e) {
    throw Fail{ui_error(e)};
  }
}

// ---- the table ----

const std::vector<CommandEntry>& command_table() {
  // Built once on first use and never changed, so pointers to its entries stay valid for queued
  // tasks. A command missing here cannot be called, even if its function exists.
  static const std::vector<CommandEntry> table = {
      {"app_info", CommandKind::Inline, &cmd::app_info},
      {"messages", CommandKind::Inline, &cmd::messages},
      {"get_prefs", CommandKind::Inline, &cmd::get_prefs},
      {"set_prefs", CommandKind::Inline, &cmd::set_prefs},
      {"quit", CommandKind::Inline, &cmd::quit},
      {"opened_link", CommandKind::Inline, &cmd::opened_link},
      {"inspect_enrollment_link", CommandKind::Inline, &cmd::inspect_enrollment_link},
      {"me", CommandKind::Sync, &cmd::me},
      {"notify", CommandKind::Sync, &cmd::notify},
      {"key_pin", CommandKind::Sync, &cmd::key_pin},
      {"key_cancel", CommandKind::Sync, &cmd::key_cancel},
      {"unstage", CommandKind::Sync, &cmd::unstage},
      {"stage_clipboard", CommandKind::Sync, &cmd::stage_clipboard},
      {"add_key_here", CommandKind::Sync, &cmd::add_key_here},
      {"history_status", CommandKind::Sync, &cmd::history_status},
      {"update_status", CommandKind::Sync, &cmd::update_status},
      {"conversations", CommandKind::Sync, &cmd::conversations},
      {"search_messages", CommandKind::Sync, &cmd::search_messages},
      {"call_log", CommandKind::Sync, &cmd::call_log},
      {"call_ring_stop", CommandKind::Sync, &cmd::call_ring_stop},
      {"call_ringing", CommandKind::Sync, &cmd::call_ringing},
      {"call_hangup", CommandKind::Sync, &cmd::call_hangup},
      {"call_show", CommandKind::Sync, &cmd::call_show},
      {"call_close", CommandKind::Sync, &cmd::call_close},
      {"call_fullscreen", CommandKind::Sync, &cmd::call_fullscreen},
      {"auth_state", CommandKind::Task, &cmd::auth_state},
      {"sign_in_quick", CommandKind::Task, &cmd::sign_in_quick},
      {"sign_in", CommandKind::Task, &cmd::sign_in},
      {"use_security_key", CommandKind::Task, &cmd::use_security_key},
      {"sign_in_totp", CommandKind::Task, &cmd::sign_in_totp},
      {"totp_setup_begin", CommandKind::Task, &cmd::totp_setup_begin},
      {"totp_setup_finish", CommandKind::Task, &cmd::totp_setup_finish},
      {"first_setup", CommandKind::Task, &cmd::first_setup},
      {"sign_out", CommandKind::Task, &cmd::sign_out},
      {"my_keys", CommandKind::Task, &cmd::my_keys},
      {"add_security_key", CommandKind::Task, &cmd::add_security_key},
      {"remove_security_key", CommandKind::Task, &cmd::remove_security_key},
      {"verify_account", CommandKind::Task, &cmd::verify_account},
      {"change_password", CommandKind::Task, &cmd::change_password},
      {"open_admin", CommandKind::Task, &cmd::open_admin},
      {"profile", CommandKind::Task, &cmd::profile},
      {"org_policies", CommandKind::Task, &cmd::org_policies},
      {"pick_avatar", CommandKind::Task, &cmd::pick_avatar},
      {"set_avatar_image", CommandKind::Task, &cmd::set_avatar_image},
      {"remove_avatar", CommandKind::Task, &cmd::remove_avatar},
      {"avatar", CommandKind::Task, &cmd::avatar},
      {"enroll", CommandKind::Task, &cmd::enroll},
      {"connect", CommandKind::Task, &cmd::connect},
      {"forget_device", CommandKind::Task, &cmd::forget_device},
      {"setup_check", CommandKind::Task, &cmd::setup_check},
      {"setup_owner", CommandKind::Task, &cmd::setup_owner},
      {"update_check", CommandKind::Task, &cmd::update_check},
      {"update_install", CommandKind::Task, &cmd::update_install},
      {"send_message", CommandKind::Task, &cmd::send_message},
      {"edit_message", CommandKind::Task, &cmd::edit_message},
      {"delete_message", CommandKind::Task, &cmd::delete_message},
      {"react", CommandKind::Task, &cmd::react},
      {"mark_read", CommandKind::Task, &cmd::mark_read},
      {"create_conversation", CommandKind::Task, &cmd::create_conversation},
      {"leave_conversation", CommandKind::Task, &cmd::leave_conversation},
      {"accept_key_change", CommandKind::Task, &cmd::accept_key_change},
      {"member_devices", CommandKind::Task, &cmd::member_devices},
      {"remove_held_device", CommandKind::Task, &cmd::remove_held_device},
      {"take_back_device", CommandKind::Task, &cmd::take_back_device},
      {"directory", CommandKind::Task, &cmd::directory},
      {"presence", CommandKind::Task, &cmd::presence},
      {"set_presence", CommandKind::Task, &cmd::set_presence},
      {"send_file", CommandKind::Task, &cmd::send_file},
      {"file_preview", CommandKind::Task, &cmd::file_preview},
      {"save_file", CommandKind::Task, &cmd::save_file},
      {"file_policy", CommandKind::Task, &cmd::file_policy},
      {"pick_files", CommandKind::Task, &cmd::pick_files},
      {"call_ice", CommandKind::Task, &cmd::call_ice},
      {"call_key", CommandKind::Task, &cmd::call_key},
      {"call_status", CommandKind::Task, &cmd::call_status},
      {"call_join", CommandKind::Task, &cmd::call_join},
      {"call_signal", CommandKind::Task, &cmd::call_signal},
      {"call_answer", CommandKind::Task, &cmd::call_answer},
      {"call_leave", CommandKind::Task, &cmd::call_leave},
      {"call_accept", CommandKind::Task, &cmd::call_accept},
      {"call_decline", CommandKind::Task, &cmd::call_decline},
      {"call_open", CommandKind::Task, &cmd::call_open},
  };
  return table;
}

// The name must match exactly, upper and lower case included; an unknown name gives null.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : command_table())
    if (e.name == name) return &e;
  return nullptr;
}

namespace {

std::atomic<std::uint64_t> g_task_counter{0};

// Runs on the caller's thread or on a pool worker. The sink must not throw a std::exception from
// ok: the handlers below would answer a second time, and that aborts the program.
void run_body(App& app, const Invocation& inv, const CommandEntry& entry) {
  Reply& reply = *inv.reply;
  try {
    Call call{app, inv, Args(inv.command, inv.args)};
    Answer a = entry.fn(call);
    reply.ok(std::move(a));
  } catch (const Fail& f) {
    // The text of a Fail reaches the page unchanged, which is how codes like "not_connected"
    // arrive as they are. Other errors are worded by ui_error.
    reply.err(f.text);
  } catch (const kor::Error& e) {
    reply.err(ui_error(e));
  } catch (const std::exception& e) {
    reply.err(ui_error(e));
  }
}

}  // namespace

// False means only that the name is unknown; no body has run then. A command that fails still
// returns true, and its error goes through the reply.
bool invoke_handler(App& app, Invocation inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (!entry) return false;
  // Inline and Sync are handled alike: the body has finished and the reply is answered before this
  // returns, so a slow body holds up the caller.
  if (entry->kind != CommandKind::Task) {
    run_body(app, inv, *entry);
    return true;
  }
  // Shared because std::function needs a callable that can be copied, while the invocation itself
  // is moved in just once.
  auto task = std::make_shared<Invocation>(std::move(inv));
  // Set before the job is submitted, since a pool that is stopping drops it at once and the
  // cancelled text quotes this number. The first task gets 1.
  task->reply->set_task_number(++g_task_counter);
  // The job owns the invocation: if the pool drops the job unrun, the reply
  // answers as cancelled.
  app.pool.submit([&app, task, entry]() { run_body(app, *task, *entry); });
  return true;
}

}  // namespace kor::lib
