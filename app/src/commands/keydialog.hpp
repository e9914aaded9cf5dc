// The security-key prompt of the desktop application: ceremony statuses and
// PIN requests become events for the front end, the PIN and cancel come back
// through the commands key_pin and key_cancel, and diagnostic lines go to
// "security-key.log" in the profile folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "authenticator/authenticator.hpp"
#include "authenticator/keyprompt.hpp"
#include "util/secret.hpp"

namespace kor::ctap2 {
class HidBackend;
}

namespace kor::lib {

// How the prompt emits its events to every window: the shell's emit_all
// (Shell::emit_all), bound by whoever builds the prompt. Failures are ignored.
using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

namespace detail {
// An unbounded one-message-at-a-time channel carrying a PIN or no PIN. The
// receiver learns when the sending end is gone.
struct PinChannel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::optional<SecretString>> queue;
  bool sender_gone = false;
};
class PinSender {
 public:
  explicit PinSender(std::shared_ptr<PinChannel> ch) : ch_(std::move(ch)) {}
  ~PinSender();
  PinSender(const PinSender&) = delete;
  PinSender& operator=(const PinSender&) = delete;
  // Never blocks.
  void send(std::optional<SecretString> pin);
  const PinChannel* channel() const { return ch_.get(); }

 private:
  std::shared_ptr<PinChannel> ch_;
};
}  // namespace detail

// Shared between a waiting PIN request and the key_pin / key_cancel commands.
class KeyDialog {
 public:
  // key_pin: hands the PIN (or no PIN) to the waiting request, if any;
  // without one the PIN is discarded. The PIN buffer is zeroed on release.
  void key_pin(std::optional<SecretString> pin);
  // key_cancel: marks the ceremony cancelled and ends a waiting request
  // with no PIN.
  void key_cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Called when a new authenticator is built.
  void clear_cancelled() { cancelled_.store(false); }
  // True while a PIN request waits.
  bool pin_waiting();

 private:
  friend class UiKeyPrompt;
  std::mutex pin_mutex_;
  std::unique_ptr<detail::PinSender> pin_sender_;
  std::atomic<bool> cancelled_{false};
};
using KeyDialogRef = std::shared_ptr<KeyDialog>;

// The status words of the "key-status" event.
const char* status_word(KeyStatus s);
// The "key-pin" payload: {"new","retries","wrong","min_length","fingerprint_blocked"}.
nlohmann::ordered_json pin_payload(const PinRequest& req);

class UiKeyPrompt : public KeyInteraction {
 public:
  static constexpr std::chrono::seconds kPinWait{300};

  UiKeyPrompt(EmitFn emit, KeyDialogRef dialog, std::optional<std::filesystem::path> log_path,
              std::chrono::milliseconds pin_wait = kPinWait)
      : emit_(std::move(emit)), dialog_(std::move(dialog)), log_path_(std::move(log_path)),
        pin_wait_(pin_wait) {}

  void status(KeyStatus s) override;
  std::optional<SecretString> pin(const PinRequest& req) override;
  bool is_cancelled() override { return dialog_->cancelled(); }
  void log(const std::string& line) override;

 private:
  void emit(const std::string& event, const nlohmann::ordered_json& payload);

  EmitFn emit_;
  KeyDialogRef dialog_;
  std::optional<std::filesystem::path> log_path_;
  std::chrono::milliseconds pin_wait_;
};

// The security-key authenticator of one command: USB HID and the front end's
// prompt. Clears a cancel left from an earlier ceremony. profile_dir is the
// profile folder (none when it cannot be determined: nothing is logged);
// `keys` where security keys are found (nullptr: USB HID through hidapi).
AuthenticatorRef authenticator(EmitFn emit, KeyDialogRef dialog,
                               const std::optional<std::filesystem::path>& profile_dir,
                               ctap2::HidBackend* keys = nullptr);

struct App;
// The same for a command: events through the application's shell, the
// application's KeyDialog, the log in its profile folder when it has one.
AuthenticatorRef authenticator(App& app);

}  // namespace kor::lib
