/*
 * Carries messages in both directions between the pages and the program. on_message() parses a
 * posted text, checks the grant, and either answers a shell event command at once or passes an
 * Invocation on whose Reply later leads to answer(). Events take the way from emit_all() or
 * emit_to() through deliver() to the listeners that pages registered. Both ways end in deliver_.
 * One mutex guards the listeners, the page generations and the id counter, and it is released
 * before deliver_ or the shell is called.
 */
#include "bridge/bridge.hpp"

#include "bridge/acl.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace kor::lib {

void Bridge::answer(const std::string& label, std::uint64_t id, bool ok, const Answer& a) {
  // [id, ok, isBytes, value]: a raw body travels as its base64 text.
  const Bytes* b = std::get_if<Bytes>(&a.value);
  // Answer 7 with a null result becomes [7,true,false,null]; with the two bytes 1 and 2 it becomes
  // [7,true,true,"AQI="]. Dumping the base64 text as JSON supplies its quotes.
  std::string value = b ? kor::json::dump(Json(base64::encode_std(*b))) : kor::json::dump(std::get<Json>(a.value));
  std::string args =
      "[" + std::to_string(id) + (ok ? ",true," : ",false,") + (b ? "true," : "false,") + value + "]";
  deliver_(label, PageCall{"resolve", std::move(args)});
}

void Bridge::deliver(const std::string& label, const std::string& event, const Json& payload) {
  // The matching listeners are copied under the lock and called after its release. The mutex is
  // not recursive, so a deliver_ that came back into the bridge would otherwise deadlock. A
  // listener removed in the meantime may still get this one event.
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(label);
    if (it == listeners_.end()) return;
    for (const auto& l : it->second)
      if (l.event == event) targets.push_back(l);
  }
  for (const auto& l : targets) {
    Json msg = Json::object();
    msg["event"] = event;
    msg["id"] = l.id;
    msg["payload"] = payload;
    deliver_(label, PageCall{"event", "[" + std::to_string(l.handler) + "," + kor::json::dump(msg) + "]"});
  }
}

void Bridge::emit_all(const std::string& event, const Json& payload) {
  // Works on a snapshot of the labels; a window forgotten during the loop is simply passed over by
  // deliver().
  for (const auto& label : windows_with_listeners()) deliver(label, event, payload);
}

void Bridge::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  deliver(label, event, payload);
}

std::vector<std::string> Bridge::windows_with_listeners() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // A label stays in the map after its last listener is removed, so a window listed here may have
  // none left.
  for (const auto& [label, _] : listeners_) out.push_back(label);
  return out;
}

void Bridge::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  listeners_.erase(label);
  // An unseen label starts at 0, so the first call makes it 1, and a reply that captured 0 no
  // longer matches.
  ++generation_[label];
}

std::uint64_t Bridge::generation(const std::string& label) {
  std::lock_guard lock(mutex_);
  return generation_[label];
}

// Returns true when the command is known, even if its arguments are wrong; `error` is then filled
// and `out` is not. False means an unknown shell command, which on_message() reports as not found.
bool Bridge::shell_command(const std::string& label, const std::string& cmd, const Json& args, Answer& out,
                           std::string& error) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
  };
  if (cmd == kEventListen) {
    auto event = text("event");
    // `handler` is the number that registerReceiver() returned in the page; a negative or
    // fractional number is refused.
    if (!event || !args.contains("handler") || !args["handler"].is_number_unsigned()) {
      error = "invalid args for command " + cmd;
      return true;
    }
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are counted across all windows. The page gets the id as the answer and
    // must send it back as "eventId" to end the listener.
    std::uint64_t id = ++next_event_id_;
    listeners_[label].push_back({*event, id, args["handler"].get<std::uint64_t>()});
    out = Answer(Json(id));
    return true;
  }
  if (cmd == kEventUnlisten) {
    auto event = text("event");
    if (!event || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      error = "invalid args for command " + cmd;
      return true;
    }
    auto id = args["eventId"].get<std::uint64_t>();
    std::lock_guard lock(mutex_);
    auto& v = listeners_[label];
    // The search covers only the calling window's list, and both id and event name must match, so
    // a page cannot end another window's listener. When nothing matches, the answer is still a
    // success.
    std::erase_if(v, [&](const Listener& l) { return l.id == id && l.event == *event; });
    out = Answer(Json(nullptr));
    return true;
  }
  if (cmd == kEventEmit || cmd == kEventEmitTo) {
    auto event = text("event");
    if (!event) {
      error = "invalid args for command " + cmd;
      return true;
    }
    // An event sent without a payload reaches its listeners with null.
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (cmd == kEventEmit) {
      app_.shell.emit_all(*event, payload);
    } else {
      auto target = text("target");
      if (!target) {
        error = "invalid args for command " + cmd;
        return true;
      }
      app_.shell.emit_to(*target, *event, payload);
    }
    out = Answer(Json(nullptr));
    return true;
  }
  return false;
}

void Bridge::on_message(const std::string& label, bool local_page, const std::string& message) {
  Json msg;
  try {
    msg = kor::json::parse_ordered(message);
  } catch (const std::exception&) {
    return;  // not a message of the bridge script
  }
  // The page finds its promise by id alone, so a message without a usable id could not be answered
  // and is dropped silently. The same goes for one without a command name.
  if (!msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned() || !msg.contains("cmd") ||
      !msg["cmd"].is_string())
    return;
  const auto id = msg["id"].get<std::uint64_t>();
  const std::string cmd = msg["cmd"].get<std::string>();

  // The grant is checked before the arguments are read. A remote page or a window without grants
  // gets this same answer whether or not the command exists.
  if (!window_may_invoke(cmd, label, local_page)) {
    answer(label, id, false, Answer(Json("Command " + cmd + " not allowed by ACL")));
    return;
  }

  Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (is_shell_command(cmd)) {
    Answer out;
    std::string error;
    if (shell_command(label, cmd, args, out, error)) {
      if (error.empty()) answer(label, id, true, out);
      else answer(label, id, false, Answer(Json(error)));
    } else {
      answer(label, id, false, Answer(Json("Command " + cmd + " not found")));
    }
    return;
  }

  Invocation inv;
  inv.command = cmd;
  inv.window = label;
  // The presence of "bytes" decides: "args" is then ignored, and "headers" are read only in this
  // branch. The catch below covers both a value that is not a string and base64 that does not
  // decode.
  if (msg.contains("bytes")) {
    RawBody raw;
    try {
      if (!msg["bytes"].is_string()) throw std::runtime_error("bytes");
      raw.body = base64::decode_std(msg["bytes"].get<std::string>());
    } catch (const std::exception&) {
      answer(label, id, false, Answer(Json("invalid bytes payload for command " + cmd)));
      return;
    }
    if (msg.contains("headers") && msg["headers"].is_object()) {
      for (auto it = msg["headers"].begin(); it != msg["headers"].end(); ++it) {
        if (!it->is_string()) continue;
        std::string name = it.key();
        // Header names are lower-cased so that handlers can look them up in one spelling. If two
        // names differ only in case, the one read later wins.
        for (char& c : name)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        raw.headers[name] = it->get<std::string>();
      }
    }
    inv.args = std::move(raw);
  } else {
    inv.args = args;
  }
  auto eval_label = label;
  // The generation is noted before the command starts. A reloaded page counts its ids from 1
  // again, so a late answer to the old page's call 3 could settle the new page's call 3; the
  // comparison in the reply drops it.
  auto page = generation(label);
  // The reply holds a plain `this`, so the bridge must outlive every command still running.
  inv.reply = std::make_shared<Reply>([this, eval_label, id, page](bool ok, Answer a) {
    if (generation(eval_label) == page) answer(eval_label, id, ok, a);
  });
  // The invocation is moved away in the next call, so the reply is kept here for the case that no
  // handler is found.
  auto reply = inv.reply;
  if (!invoke_handler(app_, std::move(inv))) reply->err("Command " + cmd + " not found");
}

// In the page, invoke() stores a promise under a new id and posts the message; the inbound
// resolve() settles it and deletes the entry, so a second answer to the same id does nothing.
// Receivers for events draw their ids from the same counter. The objects are frozen and their
// window properties fixed, so page scripts cannot swap them. The first test makes a repeated run
// harmless.
const std::string& Bridge::init_script() {
  // toBase64 works in pieces of 0x8000 bytes because apply() passes each byte as an argument of
  // its own, and engines limit how many a call may have.
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__KOR__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kor;
  if (!handler) return;
  var post = function (text) { handler.postMessage(String(text)); };
  var pending = new Map();
  var callbacks = new Map();
  var next = 1;
  function toBase64(u8) {
    var s = '';
    for (var i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text);
    var u8 = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) u8[i] = s.charCodeAt(i);
    return u8;
  }
  function bytesOf(v) {
    if (v instanceof Uint8Array) return v;
    if (v instanceof ArrayBuffer) return new Uint8Array(v);
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    return null;
  }
  var ipc = Object.freeze({ postMessage: post });
  var bridge = Object.freeze({
    invoke: function (cmd, args, options) {
      return new Promise(function (resolve, reject) {
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        var msg = { id: id, cmd: String(cmd) };
        var raw = bytesOf(args);
        if (raw) msg.bytes = toBase64(raw);
        else if (args !== undefined) msg.args = args;
        if (options && options.headers) msg.headers = options.headers;
        try { post(JSON.stringify(msg)); } catch (e) { pending.delete(id); reject(String(e)); }
      });
    },
    registerReceiver: function (callback, once) {
      var id = next++;
      callbacks.set(id, { callback: callback, once: !!once });
      return id;
    }
  });
  var inbound = Object.freeze({
    resolve: function (id, ok, isBytes, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      var v = isBytes ? fromBase64(value) : value;
      if (ok) p.resolve(v); else p.reject(v);
    },
    event: function (handlerId, message) {
      var c = callbacks.get(handlerId);
      if (!c) return;
      if (c.once) callbacks.delete(handlerId);
      c.callback(message);
    }
  });
  Object.defineProperty(window, 'ipc', { value: ipc, writable: false, configurable: false });
  Object.defineProperty(window, '__KOR__', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__KOR_IPC__', { value: inbound, writable: false, configurable: false });
})();
)JS";
  return script;
}

// The positions in `a` must match the arrays that answer() and deliver() write: id, ok, isBytes,
// value for "resolve", and handler id, message for "event". In a page where init_script() set up
// no receiver the body returns quietly.
const std::string& Bridge::call_body() {
  // Runs in the page's own world, where the receiver was defined before the
  // page's first script and can be neither replaced nor removed.
  static const std::string body = R"JS('use strict';
var ipc = window.__KOR_IPC__;
if (!ipc) return;
var a = JSON.parse(json);
if (receiver === 'event') ipc.event(a[0], a[1]);
else if (receiver === 'resolve') ipc.resolve(a[0], a[1], a[2], a[3]);
)JS";
  return body;
}

}  // namespace kor::lib
