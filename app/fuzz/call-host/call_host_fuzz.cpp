// The frames the call host sends, read in pieces of any size: whatever the
// bytes, the reader either hands over whole JSON objects that name their
// kind, or stops for good; and the page the host gets from any HTML keeps
// every byte of it, with the policy element in front of every element that
// loads a script or a style.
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
  // The page may hold the same words itself: the element is the inserted
  // run of bytes whose removal gives the page back.
  const std::string_view tag = "<meta http-equiv=\"Content-Security-Policy\"";
  fuzz::require(text.size() > input.size(), "no policy element");
  const std::size_t added = text.size() - input.size();
  std::size_t meta = std::string::npos;
  for (std::size_t at = text.find(tag); at != std::string::npos && meta == std::string::npos; at = text.find(tag, at + 1)) {
    std::string_view element = std::string_view(text).substr(at, added);
    if (at + added <= text.size() && element.back() == '>' && text.substr(0, at) + text.substr(at + added) == input)
      meta = at;
  }
  fuzz::require(meta != std::string::npos, "the page changed");
  std::string before = text.substr(0, meta);
  for (char& c : before)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* loader : {"<script", "<link", "<style"})
    fuzz::require(before.find(loader) == std::string::npos, "the policy after an element that loads something");
  return 0;
}
