/*
 * Checks requests for the route handlers and reads identities, group ids and epochs out of MLS
 * messages. The first two helpers finish the response themselves when they refuse, so a handler
 * has only to return. The other three decode base64 text and turn an exception from decoding into
 * an empty result, so malformed input never reaches the handler as a throw.
 */
#include "route_helpers.hpp"

#include <algorithm>

#include "mls/codec.hpp"
#include "mls/crypto.hpp"
#include "mls/messages.hpp"
#include "mls/tree.hpp"
#include "util/base64.hpp"

namespace kor::orgserver {

std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res) {
  try {
    Json b = Json::parse(req.body);
    // Valid JSON of another kind, such as [1] or 3, falls through to the same refusal as text that
    // does not parse.
    if (b.is_object()) return b;
  } catch (const std::exception&) {
  }
  OrgServer::refuse(res, 400, "bad_request");
  return std::nullopt;
}

Conversation* member_conversation(State& st, const httplib::Request& req, httplib::Response& res,
                                  const std::string& user) {
  auto it = st.messaging.conversations.find(req.matches[1]);
  if (it == st.messaging.conversations.end()) {
    OrgServer::refuse(res, 404, "not_found");
    return nullptr;
  }
  const auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), user) == members.end()) {
    OrgServer::refuse(res, 403, "not_member");
    return nullptr;
  }
  // Points into the conversations map, and no lock is taken here, so the caller must keep the
  // state locked while using it.
  return &it->second;
}

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::optional<std::string> external_joiner(const std::string& commit) {
  try {
    auto m = mls::decode<mls::MlsMessage>(base64::decode_std(commit));
    const auto& content = m.public_message.content;
    // The path is required because the joiner's new leaf, and the credential in it, travels there.
    if (m.wire_format != mls::kWirePublic || content.sender.type != mls::kSenderNewMemberCommit ||
        content.content_type != mls::kContentCommit || !content.commit.path)
      return std::nullopt;
    return text_of(content.commit.path->leaf_node.credential.identity);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> group_info_signer(const std::string& group_info) {
  try {
    auto m = mls::decode<mls::MlsMessage>(base64::decode_std(group_info));
    if (m.wire_format != mls::kWireGroupInfo) return std::nullopt;
    const mls::GroupInfo& gi = m.group_info;
    for (const auto& e : gi.extensions) {
      // The first ratchet tree extension decides the answer; a GroupInfo without one ends in the
      // empty result below, as there is no key to check against.
      if (e.type != mls::kExtRatchetTree) continue;
      mls::RatchetTree tree = mls::RatchetTree::decode(e.data);
      const mls::LeafNode* signer = tree.leaf(gi.signer);
      // A signer index without a leaf is refused before its key is used, and the identity is
      // returned only once the signature verifies.
      if (!signer || !mls::verify_with_label(signer->signature_key, "GroupInfoTBS", gi.tbs(), gi.signature))
        return std::nullopt;
      return text_of(signer->credential.identity);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<GroupPlace> group_place(const std::string& message) {
  try {
    auto m = mls::decode<mls::MlsMessage>(base64::decode_std(message));
    auto place = [](const Bytes& id, std::uint64_t epoch) -> std::optional<GroupPlace> {
      // Epochs are unsigned on the wire but signed in GroupPlace. Without this check 2^63 would
      // turn negative; the largest accepted value is 2^63 - 1.
      if (epoch > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return GroupPlace{text_of(id), static_cast<std::int64_t>(epoch)};
    };
    switch (m.wire_format) {
      case mls::kWireGroupInfo:
        return place(m.group_info.group_context.group_id, m.group_info.group_context.epoch);
      case mls::kWirePublic:
        return place(m.public_message.content.group_id, m.public_message.content.epoch);
      case mls::kWirePrivate:
        // A private message carries its group id and epoch unencrypted, so no group key is needed.
        return place(m.private_message.group_id, m.private_message.epoch);
      default:
        return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kor::orgserver
