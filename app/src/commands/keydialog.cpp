/*
 * Connects a security-key ceremony, which blocks its thread while it waits for a PIN, with a front
 * end that answers through separate commands. A PIN request puts a sender into the slot of the
 * shared KeyDialog, emits an event and waits on its own channel. The answering command takes the
 * sender out of the slot and sends through it, which wakes the waiter. As taking the sender
 * empties the slot, a request gets at most one answer. Building an authenticator resets the cancel
 * flag and ties prompt and transport together.
 */
#include "commands/keydialog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "commands/dispatch.hpp"
#include "state/logs.hpp"
#include "shell/shell.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace kor::lib {

namespace detail {

// Wakes a waiter that got no message, so it need not sit out its timeout. A message sent earlier
// stays in the queue and is still delivered.
PinSender::~PinSender() {
  {
    std::lock_guard<std::mutex> lk(ch_->m);
    ch_->sender_gone = true;
  }
  ch_->cv.notify_all();
}

void PinSender::send(std::optional<SecretString> pin) {
  {
    std::lock_guard<std::mutex> lk(ch_->m);
    ch_->queue.push_back(std::move(pin));
  }
  ch_->cv.notify_all();
}

}  // namespace detail

void KeyDialog::key_pin(std::optional<SecretString> pin) {
  std::unique_ptr<detail::PinSender> sender;
  {
    // Only the hand-over happens under the lock. A second PIN for the same request finds the slot
    // empty and goes nowhere.
    std::lock_guard<std::mutex> lk(pin_mutex_);
    sender = std::move(pin_sender_);
  }
  if (sender) sender->send(std::move(pin));
}

void KeyDialog::key_cancel() {
  // Set before the send, so a waiter woken with no PIN already sees the ceremony as cancelled.
  cancelled_.store(true);
  std::unique_ptr<detail::PinSender> sender;
  {
    std::lock_guard<std::mutex> lk(pin_mutex_);
    sender = std::move(pin_sender_);
  }
  if (sender) sender->send(std::nullopt);
}

bool KeyDialog::pin_waiting() {
  std::lock_guard<std::mutex> lk(pin_mutex_);
  return pin_sender_ != nullptr;
}

const char* status_word(KeyStatus s) {
  // Keyed on the numeric values of KeyStatus, so renumbering that enum changes the words; 0 and
  // unknown values give "insert".
  switch (static_cast<std::uint8_t>(s)) {
    case 1: return "working";
    case 2: return "touch";
    case 3: return "fingerprint";
    case 4: return "fingerprint_retry";
    case 5: return "done";
    default: return "insert";
  }
}

nlohmann::ordered_json pin_payload(const PinRequest& req) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["new"] = req.new_pin;
  if (req.retries)
    p["retries"] = *req.retries;
  else
    p["retries"] = nullptr;
  p["wrong"] = req.wrong;
  p["min_length"] = req.min_length;
  p["fingerprint_blocked"] = req.fingerprint_blocked;
  return p;
}

void UiKeyPrompt::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!emit_) return;
  try {
    emit_(event, payload);
  } catch (...) {
    // The front end may be gone; the ceremony goes on.
  }
}

void UiKeyPrompt::status(KeyStatus s) {
  emit("key-status", nlohmann::ordered_json(status_word(s)));
}

std::optional<SecretString> UiKeyPrompt::pin(const PinRequest& req) {
  auto channel = std::make_shared<detail::PinChannel>();
  auto sender = std::make_unique<detail::PinSender>(channel);
  const detail::PinChannel* mine = channel.get();
  std::unique_ptr<detail::PinSender> older;
  {
    std::lock_guard<std::mutex> lk(dialog_->pin_mutex_);
    older = std::move(dialog_->pin_sender_);
    // The slot must be filled before the event goes out, or a quick answer would find no sender
    // and be discarded.
    dialog_->pin_sender_ = std::move(sender);
  }
  older.reset();  // an older request still waiting ends with no PIN

  emit("key-pin", pin_payload(req));

  std::optional<SecretString> result;
  {
    std::unique_lock<std::mutex> lk(channel->m);
    // Ends on a message, on the loss of the sender or after pin_wait_. The last two, like a queued
    // "no PIN", return an empty result.
    bool got = channel->cv.wait_for(lk, pin_wait_, [&] { return !channel->queue.empty() || channel->sender_gone; });
    if (got && !channel->queue.empty()) {
      result = std::move(channel->queue.front());
      channel->queue.pop_front();
    }
  }

  std::unique_ptr<detail::PinSender> leftover;
  {
    // Only our own sender is removed: a newer request keeps its slot.
    std::lock_guard<std::mutex> lk(dialog_->pin_mutex_);
    // After a timeout our sender is still in the slot and would keep pin_waiting() true. The
    // channel address identifies it reliably, because this function still holds the channel.
    if (dialog_->pin_sender_ && dialog_->pin_sender_->channel() == mine) leftover = std::move(dialog_->pin_sender_);
  }
  return result;
}

void UiKeyPrompt::log(const std::string& line) {
  if (!log_path_) return;
  // Private like the other logs of the profile folder.
  int fd = ::open(log_path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(util::now_secs()) + " " + log_escape(line) + "\n";
  // The result is ignored: a full disk costs a log line, not the ceremony.
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

AuthenticatorRef authenticator(EmitFn emit, KeyDialogRef dialog,
                               const std::optional<std::filesystem::path>& profile_dir, ctap2::HidBackend* keys) {
  // Must come before the dialog is moved into the prompt below.
  dialog->clear_cancelled();
  std::optional<std::filesystem::path> log_path;
  if (profile_dir) log_path = *profile_dir / "security-key.log";
  auto prompt = std::make_shared<UiKeyPrompt>(std::move(emit), std::move(dialog), std::move(log_path));
  auto transport = keys ? std::make_unique<ctap2::HidTransport>(*keys) : std::make_unique<ctap2::HidTransport>();
  return std::make_shared<ctap2::Ctap2Authenticator>(std::move(transport), std::move(prompt));
}

AuthenticatorRef authenticator(App& app) {
  std::optional<std::filesystem::path> dir;
  try {
    dir = profile_dir(app);
  } catch (...) {
    // Without a profile folder the prompt simply logs nothing.
  }
  // The emitter keeps a bare pointer, so the shell must outlive the authenticator.
  Shell* shell = &app.shell;
  EmitFn emit = [shell](const std::string& event, const nlohmann::ordered_json& payload) {
    shell->emit_all(event, payload);
  };
  KeyDialogRef dialog = app.dialog ? app.dialog : std::make_shared<KeyDialog>();
  return authenticator(std::move(emit), std::move(dialog), dir, app.keys);
}

}  // namespace kor::lib
