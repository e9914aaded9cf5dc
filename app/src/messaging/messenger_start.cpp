/*
 * Keeps one messenger in Core and syncs it on a detached pump thread until Core holds none. The
 * pump reads Core again at the top of each cycle, which is where a closed or replaced messenger
 * takes effect. Call notices are handled both from the messenger's callback and after each pass,
 * and an incoming one must get past ring_limit before it rings or opens a window. History passes
 * run on a thread of their own, one at a time under history_running.
 */
#include "messaging/messenger_start.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "state/logs.hpp"
#include "state/notice_text.hpp"
#include "state/prefs.hpp"
#include "messaging/early_ice.hpp"
#include "messaging/ring.hpp"
#include "messaging/stage.hpp"
#include "shell/windows.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "util/clock.hpp"

namespace kor::lib {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPolicyEvery = std::chrono::seconds(3600);
constexpr auto kRetryAfter = std::chrono::seconds(3);
constexpr std::int64_t kMaxRetentionDays = 36500;
constexpr std::int64_t kDayMs = 86400000;

bool is_sign_out_code(const std::string& s) {
  return s == "session_expired" || s == "unauthenticated" || s == "device_not_active" || s == "user_disabled";
}

// Closing the messenger empties Core, which is what ends the pump on its next turn. The connection
// is dropped for two of the codes only; the other two leave it in place. The pages are told last,
// when the state is already gone.
void forced_sign_out(App& app, const std::string& code) {
  hang_up_call(app);
  drop_incoming_window(app);
  close_messenger(app.core);
  drop_user_files(app.core);
  if (code == "device_not_active" || code == "user_disabled") app.core.connection.set(nullptr);
  app.shell.emit_all("signed-out", Json(code));
}

// Expiry of the whole store; "messenger-changed" once the change is saved.
void drop_and_save(App& app, messenger::Messenger& m, size_t removed) {
  if (removed == 0) return;
  try {
    m.save();
    app.shell.emit_all("messenger-changed", Json(nullptr));
  } catch (const std::exception&) {
    // Saved with the next change.
  }
}

void refresh_policies(App& app, messenger::Messenger& m, std::optional<Clock::time_point>& last) {
  auto conn = app.core.connection.get();
  if (!conn) return;
  json::Json session;
  try {
    session = session::read_answer(conn->client().send(conn->request("GET", "/session")));
  } catch (const std::exception&) {
    return;
  }
  // Set only after a good answer, so a failed request is tried again on the next cycle and not an
  // hour later.
  last = Clock::now();
  apply_screen_capture_policy(app, session);
  if (std::int64_t days = retention_days(session); days > 0) {
    // With 30 days the cutoff lies 2,592,000,000 ms before now. The cap in retention_days keeps
    // the product near 3.15e12 at most, far from overflow.
    auto cutoff = static_cast<std::int64_t>(util::now_ms()) - days * kDayMs;
    drop_and_save(app, m, m.drop_older_than(cutoff));
  }
}

}  // namespace

void handle_call_notice(App& app, const messenger::CallNotice& call) {
  // Milliseconds of the steady clock: only differences mean anything, and a change of the system
  // time does not disturb the ring limit.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  if (call.answered_elsewhere) {
    app.core.ring_limit.with([&](RingLimit& limit) { limit.taken_elsewhere(call.conversation, call.call_id); });
    answered_elsewhere(app, call.conversation);
    return;
  }
  if (!call.incoming) {
    // Called for every ended call, missed or not, so the limit learns of each end; inside the
    // condition below it would be skipped for calls that were not missed.
    const bool tell =
        app.core.ring_limit.with([&](RingLimit& limit) { return limit.ended(call.conversation, call.call_id, now); });
    if (call.missed && tell) notify_missed_call(app, call);
    // The end of another conversation's call leaves a ringing call alone.
    auto ringing = app.core.ringing.get();
    // Two checks, because a channel call sets no ringing entry and may show only in the incoming
    // window. If A rings and B's call ends, this returns and A rings on.
    if (ringing && ringing->is_object() && ringing->value("conversation", "") != call.conversation) return;
    auto shown = app.core.incoming.get();
    if (shown && *shown != call.conversation) return;
    stop_ringing(app);
    return;
  }
  if (!app.core.ring_limit.with([&](RingLimit& limit) { return limit.admit(call.conversation, call.call_id, now); }))
    return;
  const bool dnd = app.core.dnd.load();
  if (call.kind == "direct" && !dnd) {
    // Set before the ring starts: its stop action clears this entry, and a stop that came before
    // the set would leave it standing.
    app.core.ringing.set(Json{{"conversation", call.conversation},
                              {"from", call.from},
                              {"kind", call.kind},
                              {"title", call.title}});
    Core* core = &app.core;
    // start answers false while an earlier ring is on. That ring plays on, and its stop action
    // then clears this newer entry too.
    if (!ring::start([core] { core->ringing.set(std::nullopt); }) && !ring::ringing())
      app.core.ringing.set(std::nullopt);  // the ring that was on stopped meanwhile
  }
  const bool french = load_prefs(app.shell).language == "fr";
  // The window first: the notification service may be slow to answer.
  open_incoming_window(app, call.conversation, call.from, call.kind, call.title, french);
  if (!dnd) {
    const std::string from = notice_field(call.from, kNoticeNameChars);
    std::string body = call.kind == "direct" ? from + (french ? " vous appelle" : " is calling you")
                                             : from + (french ? " a lanc\xC3\xA9 un appel dans #" : " started a call in #") +
                                                   notice_field(call.title, kNoticeNameChars);
    show_notification(app, french ? "Appel entrant" : "Incoming call", body, false, kIncomingCallNotice);
  }
  if (!app.shell.has_window("call")) fetch_ice_early(app.core);
}

void handle_call_notices(App& app, messenger::Messenger& m) {
  // Each notice is handled before its event goes out, so a page that reacts finds the ringing
  // state already up to date.
  for (const auto& call : m.take_call_notices()) {
    handle_call_notice(app, call);
    app.shell.emit_all("call-event", call.to_json());
  }
}

void close_messenger(Core& core) {
  // take empties Core before the close begins, so nobody can fetch the messenger from Core while
  // it is closing.
  if (std::shared_ptr<messenger::Messenger> m = core.messenger.take()) m->close();
}

void close_messenger_at_quit(Core& core, std::chrono::milliseconds limit) {
  std::shared_ptr<messenger::Messenger> m = core.messenger.take();
  if (!m) return;
  // Shared with the thread, because the close may still be running when the wait below gives up. A
  // future from a promise does not block when destroyed, unlike one from std::async.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  std::thread([m = std::move(m), done] {
    m->close();
    done->set_value();
  }).detach();
  closed.wait_for(limit);
}

std::optional<std::string> start_messenger(App& app) {
  // One messenger holds the profile's state at a time: an earlier one ends first.
  close_messenger(app.core);
  try {
    auto conn = connection(app.core);
    auto dir = profile_dir(app);
    auto m = messenger::Messenger::open(conn, dir, [&app](const std::string& line) { notify_log(app, line); });
    // Calls are told as soon as a pass reads them, on the pump's thread.
    m->on_call_notices([&app, weak = std::weak_ptr<messenger::Messenger>(m)] {
      if (auto self = weak.lock()) handle_call_notices(app, *self);
    });
    // Must come before the look at pump_running below: a pump about to end checks Core once more
    // after clearing that flag, and so finds this messenger.
    app.core.messenger.set(std::move(m));
  } catch (const Fail& f) {
    return f.text;
  } catch (const std::exception& e) {
    return ui_error(e);
  }
  if (!app.core.pump_running.exchange(true)) std::thread([&app] { event_pump(app); }).detach();
  return std::nullopt;
}

void event_pump(App& app) {
  bool first = true;
  std::optional<Clock::time_point> last_policy;
  std::optional<Clock::time_point> last_history;
  for (;;) {
    std::shared_ptr<messenger::Messenger> m = app.core.messenger.get();
    if (!m) {
      drop_incoming_window(app);
      app.core.pump_running.store(false);
      // A start that came in between found the flag still set: carry on for it.
      if (!app.core.messenger.get() || app.core.pump_running.exchange(true)) return;
      continue;
    }
    drop_and_save(app, *m, m->drop_expired(static_cast<std::int64_t>(util::now_ms())));
    if (first || !last_policy || Clock::now() - *last_policy >= kPolicyEvery) refresh_policies(app, *m, last_policy);

    bool changed = false;
    try {
      // Gets false on the first pass and again on the first after a connection error. There is no
      // pause after a good pass, so the loop's pace is set by how long sync takes.
      changed = m->sync(!first);
    } catch (const std::exception& e) {
      std::string code = ui_error(e);
      if (is_sign_out_code(code)) {
        forced_sign_out(app, code);
        continue;
      }
      app.shell.emit_all("connection", Json(code));
      first = true;
      // Lets go before sleeping, so the pump does not keep a messenger closed meanwhile alive for
      // the three seconds.
      m.reset();
      std::this_thread::sleep_for(kRetryAfter);
      continue;
    }
    // Taken on the first pass too, though not announced then; otherwise the backlog would be
    // notified as new on the second.
    auto notices = m->take_new_messages();
    if (!first && !notices.empty()) {
      notify_new_messages(app, notices);
      Json list = Json::array();
      for (const auto& n : notices) list.push_back(n.to_json());
      app.shell.emit_all("incoming", list);
    }
    handle_call_notices(app, *m);
    // Nothing rings: the next call's window waits, loaded.
    if (!app.core.incoming.get()) prepare_incoming_window(app);
    if (changed || first) app.shell.emit_all("messenger-changed", Json(nullptr));
    app.shell.emit_all("connection", Json("online"));
    if (first || !last_history || Clock::now() - *last_history >= app.history_every) {
      // Moves on even when the earlier watcher is still running, so a skipped pass waits a full
      // interval.
      last_history = Clock::now();
      if (!app.core.history_running.exchange(true)) std::thread([&app, m] { history_watcher(app, m); }).detach();
    }
    first = false;
  }
}

void history_watcher(App& app, std::shared_ptr<messenger::Messenger> m) {
  std::optional<history::HistoryStatus> status;
  std::string failure;
  try {
    status = m->sync_history();
  } catch (const Error& e) {
    failure = e.full();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Released before the flag is cleared, so whoever waits for the flag also knows this thread no
  // longer holds the messenger.
  m.reset();
  if (!status) {
    notify_log(app, "history backup: " + failure);
  } else {
    if (status->restored > 0) app.shell.emit_all("messenger-changed", Json(nullptr));
    Json payload = status->to_json();
    app.core.history.set(payload);
    app.shell.emit_all("history-status", payload);
  }
  // Cleared last: whoever waits for the flag knows this thread is done with `app`.
  app.core.history_running.store(false);
}

void apply_screen_capture_policy(App& app, const json::Json& session) {
  if (!app.shell.has_window("main")) return;
  bool on = true;
  // A missing or malformed policy leaves protection on; the text "false" does as well, since only
  // a JSON boolean is read.
  if (session.is_object() && session.contains("policies") && session["policies"].is_object()) {
    const auto& p = session["policies"];
    auto it = p.find("screen_capture_protection");
    if (it != p.end() && it->is_boolean() && !it->get<bool>()) on = false;
  }
  app.shell.set_content_protection("main", on);
}

std::int64_t retention_days(const json::Json& session) {
  if (!session.is_object() || !session.contains("policies") || !session["policies"].is_object()) return 0;
  const auto& p = session["policies"];
  auto it = p.find("message_retention_days");
  if (it == p.end()) return 0;
  // Only a plain whole number: 30, never 30.0, "30" or -5.
  if (!it->is_number_unsigned()) return 0;
  // The minimum is taken unsigned, before the cast, so a huge value cannot turn negative: 100000
  // becomes 36500.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxRetentionDays));
}

}  // namespace kor::lib
