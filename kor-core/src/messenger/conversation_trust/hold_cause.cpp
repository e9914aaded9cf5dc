// Who a hold names: the user whose word the refused change rests on. A
// member's own commit is that member's; a newcomer's join is of the group
// the GroupInfo it joined from describes, so the hold names that
// GroupInfo's signer, or whoever the signer's own membership rested on
// (its provenance extension), never the joiner.
#include "messenger/messenger.hpp"
#include "messenger/requests.hpp"
#include "mls/codec.hpp"
#include "mls/records/join_wait.hpp"
#include "mls/state.hpp"
#include "session/connection.hpp"
#include "util/base64.hpp"

namespace kor::messenger {

std::string Messenger::cause_of_refused_change(const std::string& conversation, std::int64_t seq) {
  std::optional<ServerMessage> refused;
  for (const auto& m : message_page(conversation, seq - 1))
    if (m.seq == seq) refused = m;
  if (!refused) return "";
  bool joined = false;
  try {
    const auto msg = mls::decode<mls::MlsMessage>(refused->payload);
    joined = msg.wire_format == mls::kWirePublic &&
             msg.public_message.content.sender.type == mls::kSenderNewMemberCommit;
  } catch (const std::exception&) {
  }
  if (!joined) return refused->sender_user;
  // The GroupInfo posted with the join (or after it) names the group's
  // maker: the joiner's own word that its membership waits on someone.
  try {
    const json::Json published = connection_->get(conversation_path(conversation, "/group-info"));
    const auto msg = mls::decode<mls::MlsMessage>(base64::decode_std(text_or_empty(published, "group_info")));
    // Only a GroupInfo of this group that its signer really signed names
    // anyone: the server's own word names nobody.
    if (msg.wire_format == mls::kWireGroupInfo && msg.group_info.group_context.group_id == mls::group_id_of(conversation)) {
      const mls::RatchetTree tree = mls::verified_group_info_tree(msg.group_info);
      if (auto rested_on = mls::provenance_of(msg.group_info))
        for (const std::string& user : *rested_on)
          if (user != refused->sender_user) return user;
      if (auto signer = mls::credential_identity(tree.leaf(msg.group_info.signer)->credential)) {
        const std::string user = trust::user_of_identity(*signer);
        if (user != refused->sender_user) return user;
      }
    }
  } catch (const std::exception& e) {
    diagnose("conversation " + conversation + ": who made the refused change: " + as_error(e).full());
  }
  return refused->sender_user;
}

}  // namespace kor::messenger
