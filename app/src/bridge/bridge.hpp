// The page side of the command bridge, independent of the toolkit: reads the
// messages that a page posts, checks them against the window's grants,
// answers the shell's event commands itself, hands the program's commands to
// the dispatcher, and turns answers and events into calls of the page's
// receiver ("window.__KOR_IPC__") with their arguments as JSON text.
//
// A page posts text messages of the form
//   {"id": n, "cmd": "name", "args": <JSON>, "headers": {..}, "bytes": "<base64>"}
// ("args" absent for no arguments, "bytes" instead of "args" for a raw body).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"

namespace kor::lib {

class Bridge {
 public:
  // A call of the page's receiver: `receiver` is "resolve" or "event",
  // `arguments` the JSON text of the array of its arguments.
  struct PageCall {
    std::string receiver;
    std::string arguments;
  };
  // Makes the call in the page of the window with that label by running
  // `call_body()` with the call's two fields as the string parameters
  // `receiver` and `json`; called from any thread, the shell marshals it to
  // its main thread.
  using Deliver = std::function<void(const std::string& label, PageCall call)>;

  Bridge(App& app, Deliver deliver) : app_(app), deliver_(std::move(deliver)) {}

  // A message posted by the page of `label`; `local_page` tells whether the
  // page came from the application's own origin.
  void on_message(const std::string& label, bool local_page, const std::string& message);

  void emit_all(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // A window's page went away (reload or close): its listeners end.
  void forget_window(const std::string& label);
  std::vector<std::string> windows_with_listeners();

  // The script put into every page before its own scripts.
  static const std::string& init_script();
  // The one function body that hands a PageCall to the page's receiver. The
  // page's data only ever arrives as a string argument that JSON.parse reads:
  // the engine compiles this body once, not a new script for every answer.
  static const std::string& call_body();

 private:
  struct Listener {
    std::string event;
    std::uint64_t id;
    std::uint64_t handler;
  };
  void answer(const std::string& label, std::uint64_t id, bool ok, const Answer& a);
  std::uint64_t generation(const std::string& label);
  void deliver(const std::string& label, const std::string& event, const Json& payload);
  bool shell_command(const std::string& label, const std::string& cmd, const Json& args, Answer& out,
                     std::string& error);

  App& app_;
  Deliver deliver_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Listener>> listeners_;
  // Bumped whenever a window gets a new page: answers for the old page are
  // dropped rather than delivered to the new one under the same id.
  std::map<std::string, std::uint64_t> generation_;
  std::uint64_t next_event_id_ = 0;
};

}  // namespace kor::lib
