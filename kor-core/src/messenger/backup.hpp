// The plaintext of the encrypted history backup: for each conversation the
// messages worth keeping, in the local store's JSON form (file keys
// included, so that restored file messages can still be downloaded).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messenger/store.hpp"

namespace kor::messenger {

struct HistoryBackup {
  std::uint32_t v = 1;
  std::vector<std::pair<std::string, std::vector<ChatMessage>>> conversations;

  // Refuses anything that is not a backup, with the record reader's texts.
  static HistoryBackup parse(std::string_view text);
  // Compact JSON: {"v":1,"conversations":{id:[message, ...], ...}}.
  std::string serialize() const;
};

}  // namespace kor::messenger
