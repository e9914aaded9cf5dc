/*
 * Converts a history backup between its JSON text and the in-memory form. Both directions leave
 * the single message to ChatMessage, while this code handles the version and the map of
 * conversations around it. Reading checks each level before descending and throws on a mismatch,
 * so a caller never receives a half-filled backup.
 */
#include "messenger/backup.hpp"

#include "messenger/record_reader.hpp"
#include "util/error.hpp"

namespace kor::messenger {

HistoryBackup HistoryBackup::parse(std::string_view text) {
  json::Json v = json::parse(text);
  RecordReader r(v, "HistoryBackup", {"v", "conversations"}, 2);
  HistoryBackup b;
  const json::Json& version = r.need("v");
  std::uint64_t n = read_u64(version);
  // Checked while still 64 bits wide: 4294967296 is refused here, where the cast alone would turn
  // it into 0.
  if (n > 0xffffffffu) throw Error("invalid value: " + describe(version) + ", expected u32");
  b.v = static_cast<std::uint32_t>(n);
  const json::Json& convs = r.need("conversations");
  if (!convs.is_object()) invalid_type(convs, "a map");
  for (const auto& [id, list] : convs.items()) {
    if (!list.is_array()) invalid_type(list, "a sequence");
    std::vector<ChatMessage> messages;
    messages.reserve(list.size());
    for (const auto& m : list) messages.push_back(ChatMessage::from_json(m));
    b.conversations.emplace_back(id, std::move(messages));
  }
  return b;
}

std::string HistoryBackup::serialize() const {
  std::string out = "{\"v\":" + std::to_string(v) + ",\"conversations\":{";
  bool first = true;
  for (const auto& [id, messages] : conversations) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, id);
    out += ":[";
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) out += ',';
      messages[i].write(out);
    }
    out += ']';
  }
  out += "}}";
  return out;
}

}  // namespace kor::messenger
