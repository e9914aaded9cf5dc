// The call media key: an MLS exporter secret of the conversation's group.
#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"

namespace kor::messenger {

namespace {
// The exporter label every member uses, so all derive the same key; 21 ASCII
// characters, fixed for every build that must interoperate.
constexpr std::string_view kCallMediaLabel = "korvale call media v1";
static_assert(kCallMediaLabel.size() == 21);
}  // namespace

std::pair<SecretBytes, std::uint64_t> Messenger::call_key(const std::string& conversation) {
  const Bytes gid = mls::group_id_of(conversation);
  std::lock_guard lock(mls_mu_);
  mls::Group& group = mls::load_group(*mls_, gid);
  // A member under an unaccepted key would hear the call; one the user
  // removed goes first.
  put_out_removed(conversation, group);
  refuse_unaccepted_keys(group);
  SecretBytes key;
  try {
    key = group.export_secret(kCallMediaLabel, Bytes(conversation.begin(), conversation.end()), 32);
  } catch (const std::exception& e) {
    throw Error("exporting: " + as_error(e).full());
  }
  return {std::move(key), group.epoch()};
}

}  // namespace kor::messenger
