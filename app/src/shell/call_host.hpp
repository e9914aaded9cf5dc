// The call host: a separate program (korvale-call-host, on an embedded
// Chromium) that shows the "call" window when this program's web view has no
// WebRTC. It is started with one end of a private socket pair as its only
// channel; both sides speak in frames, each a 4-byte big-endian length and a
// JSON object of that many bytes with its kind in "t".
//
// To the host: "start" (address, title, sizes, page scripts, test probe),
// "asset" (an answer to "get"), "call" (a call of the page's receiver),
// "permission" (an answer to "ask"), "show", "fullscreen", "close", and for
// the test hook "snapshot" (a picture of the window to a file).
// From the host: "get" (a file of the application's scheme), "message" (a
// text the page posted), "ask" (a capture request), "load" (a page starts),
// "state" (focus, minimised, visible, fullscreen), "title", "close" (the user
// closed the window), "snapshot" (the picture is written). The channel's end
// means the window is gone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/assets.hpp"

namespace kor::lib {

using HostFrame = nlohmann::ordered_json;

// The largest frame either side accepts.
inline constexpr std::size_t kMaxHostFrame = 64u << 20;

// The bytes of one frame; the reader of a stream of them.
std::string encode_host_frame(const HostFrame& frame);
class HostFrameReader {
 public:
  // Adds received bytes; false when the stream is broken (an oversized
  // frame or one that is not a JSON object), after which nothing is read.
  bool feed(const char* data, std::size_t size);
  // The next whole frame, if any.
  std::optional<HostFrame> next();

 private:
  std::string buffer_;
  std::vector<HostFrame> ready_;
  std::size_t taken_ = 0;
  bool broken_ = false;
};

// The page as the host serves it: the same bytes, and for an HTML page the
// policy of its Content-Security-Policy header also as the document's first
// <meta http-equiv> element (the host's scheme cannot send headers).
AssetResponse with_policy_in_page(AssetResponse response);

// The host to start: the copy that this program carries inside it, run from
// a sealed file in memory; nullopt when the program was built without one.
std::optional<std::filesystem::path> call_host_program();

// One running host. Frames arrive on a reader thread of its own; `on_frame`
// and `on_end` run there (the caller marshals them).
class CallHostProcess {
 public:
  using OnFrame = std::function<void(CallHostProcess& self, HostFrame)>;
  using OnEnd = std::function<void()>;

  // Starts the program with the socket as its descriptor 3; an error text on
  // failure.
  static std::optional<std::string> start(const std::filesystem::path& program, OnFrame on_frame, OnEnd on_end,
                                          std::unique_ptr<CallHostProcess>& out);
  ~CallHostProcess();
  CallHostProcess(const CallHostProcess&) = delete;
  CallHostProcess& operator=(const CallHostProcess&) = delete;

  // Sends one frame; false once the channel is closed.
  bool send(const HostFrame& frame);
  // Asks the host to close, then ends it: after `grace` it is terminated,
  // and killed if it still runs. Returns at once; the waiting (and the
  // process record's end) happen on a thread of its own, and `on_end` is not
  // called any more.
  static void finish(std::unique_ptr<CallHostProcess> host, std::chrono::milliseconds grace);
  pid_t pid() const { return pid_; }

 private:
  CallHostProcess() = default;
  void read_loop();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex write_mutex_;
  std::thread reader_;
  OnFrame on_frame_;
  OnEnd on_end_;
  std::atomic<bool> finishing_{false};
};

}  // namespace kor::lib
