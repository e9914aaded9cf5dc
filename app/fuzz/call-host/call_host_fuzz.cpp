// The frames the call host sends, read in pieces of any size: whatever the
// bytes, the reader either hands over whole JSON objects that name their
// kind, or stops for good; and the page the host gets from any HTML keeps
// every byte of it, with the policy element in front of its first script.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "shell/call_host.hpp"

using namespace kor;
using namespace kor::lib;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text_of(data, size);
  // The first byte sets the size of the pieces the stream arrives in.
  std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  HostFrameReader reader;
  bool open = true;
  for (std::size_t at = 1; at < input.size() && open; at += piece) {
    std::string_view chunk = input.substr(at, piece);
    open = reader.feed(chunk.data(), chunk.size());
    while (auto frame = reader.next()) fuzz::require(frame->is_object() && (*frame)["t"].is_string(), "a frame without its kind");
  }
  // A frame written by this side reads back whole.
  HostFrame written{{"t", "message"}, {"text", std::string(input)}};
  HostFrameReader again;
  std::string bytes = encode_host_frame(written);
  fuzz::require(again.feed(bytes.data(), bytes.size()), "an own frame refused");
  auto back = again.next();
  fuzz::require(back && (*back)["t"] == "message", "an own frame lost");

  AssetResponse page;
  page.content_type = "text/html";
  page.headers = {{"Content-Security-Policy", "default-src 'self'; script-src \"x\" <&>"}};
  page.body.assign(input.begin(), input.end());
  AssetResponse served = with_policy_in_page(page);
  std::string text(served.body.begin(), served.body.end());
  std::size_t meta = text.find("<meta http-equiv=\"Content-Security-Policy\"");
  fuzz::require(meta != std::string::npos, "no policy element");
  std::size_t end = text.find('>', meta);
  fuzz::require(end != std::string::npos && text.substr(0, meta) + text.substr(end + 1) == input, "the page changed");
  std::size_t script = text.find("<script");
  fuzz::require(script == std::string::npos || script > meta || text.substr(0, meta).find("<head") != std::string::npos,
                "the policy after a script");
  return 0;
}
