/*
 * Turns the MLS structures into their wire bytes and back, through one write and one read overload
 * for each type. Larger structures call the overloads of their parts, down to the integers and
 * length-prefixed vectors of Writer and Reader. Nothing on the wire names a field, so each pair
 * must handle the same fields in the same order, and a type tag has to be read before the part it
 * selects. An unknown tag is mostly refused on both sides, by Error when writing and by
 * decode_error when reading. The tbs methods build the bytes that signatures cover, from the same
 * writers.
 */
#include "mls/messages.hpp"

#include <bitset>

#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

namespace {
void write_u16s(Writer& w, const std::vector<std::uint16_t>& v) {
  w.list(v, [](Writer& s, std::uint16_t x) { s.u16(x); });
}
void read_u16s(Reader& r, std::vector<std::uint16_t>& v) {
  // read fills a value the caller already has, so old entries go first; otherwise a reused vector
  // would grow with each read.
  v.clear();
  r.list([&](Reader& s) { v.push_back(s.u16()); });
}
template <class T>
void write_list(Writer& w, const std::vector<T>& v) {
  // The overload for T is chosen when the template is instantiated, so a new element type needs
  // only its own write and read.
  w.list(v, [](Writer& s, const T& x) { write(s, x); });
}
template <class T>
void read_list(Reader& r, std::vector<T>& v) {
  v.clear();
  r.list([&](Reader& s) {
    T x;
    read(s, x);
    v.push_back(std::move(x));
  });
}
}  // namespace

// --- credentials, extensions, capabilities ---

void write(Writer& w, const Credential& v) {
  // The type comes first, since it decides whether one identity or a list of certificates follows.
  w.u16(v.type);
  if (v.type == kCredentialBasic) {
    w.vec(v.identity);
  } else if (v.type == kCredentialX509) {
    w.list(v.certificates, [](Writer& s, const Bytes& c) { s.vec(c); });
  } else {
    throw Error("unsupported credential type");
  }
}
// Only the field that the type selects is filled. The other keeps what it held, which the
// defaulted comparison would notice, so read into a fresh value.
void read(Reader& r, Credential& v) {
  v.type = r.u16();
  if (v.type == kCredentialBasic) {
    v.identity = r.vec();
  } else if (v.type == kCredentialX509) {
    v.certificates.clear();
    r.list([&](Reader& s) { v.certificates.push_back(s.vec()); });
  } else {
    decode_error("unsupported credential type");
  }
}

void write(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.vec(v.data);
}
void read(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.vec();
}
// Repeated types are not looked for here, but the matching read refuses them, so the caller must
// keep the types in a list distinct.
void write(Writer& w, const std::vector<Extension>& v) { write_list(w, v); }
void read(Reader& r, std::vector<Extension>& v) {
  // One bit per extension type: a repeat is found as it is read, in time
  // linear in the list's length.
  std::bitset<65536> seen;
  v.clear();
  r.list([&](Reader& s) {
    Extension x;
    read(s, x);
    if (seen.test(x.type)) decode_error("repeated extension");
    seen.set(x.type);
    v.push_back(std::move(x));
  });
}

// Five lists of the same shape follow each other with no tag, so swapping two of them would still
// decode, but into the wrong fields.
void write(Writer& w, const Capabilities& v) {
  write_u16s(w, v.versions);
  write_u16s(w, v.cipher_suites);
  write_u16s(w, v.extensions);
  write_u16s(w, v.proposals);
  write_u16s(w, v.credentials);
}
void read(Reader& r, Capabilities& v) {
  read_u16s(r, v.versions);
  read_u16s(r, v.cipher_suites);
  read_u16s(r, v.extensions);
  read_u16s(r, v.proposals);
  read_u16s(r, v.credentials);
}

// --- leaf and parent nodes ---

namespace {
// Shared by the wire form and tbs, so the bytes that are signed cannot drift from the bytes that
// are sent. The signature is left out because it covers this content.
void write_leaf_content(Writer& w, const LeafNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.signature_key);
  write(w, v.credential);
  write(w, v.capabilities);
  // The source selects what comes next: a lifetime for a key package, a parent hash for a commit,
  // and nothing for an update.
  w.u8(v.source);
  if (v.source == kSourceKeyPackage) {
    w.u64(v.not_before);
    w.u64(v.not_after);
  } else if (v.source == kSourceCommit) {
    w.vec(v.parent_hash);
  } else if (v.source != kSourceUpdate) {
    throw Error("invalid leaf node source");
  }
  write(w, v.extensions);
}
}  // namespace

void write(Writer& w, const LeafNode& v) {
  write_leaf_content(w, v);
  w.vec(v.signature);
}
void read(Reader& r, LeafNode& v) {
  v.encryption_key = r.vec();
  v.signature_key = r.vec();
  read(r, v.credential);
  read(r, v.capabilities);
  v.source = r.u8();
  // The fields tied to a source are reset first, so a leaf read over an older one keeps no
  // lifetime or parent hash from it.
  v.parent_hash.clear();
  v.not_before = v.not_after = 0;
  if (v.source == kSourceKeyPackage) {
    v.not_before = r.u64();
    v.not_after = r.u64();
  } else if (v.source == kSourceCommit) {
    v.parent_hash = r.vec();
  } else if (v.source != kSourceUpdate) {
    decode_error("invalid leaf node source");
  }
  read(r, v.extensions);
  v.signature = r.vec();
}

Bytes LeafNode::tbs(const Bytes& group_id, std::uint32_t leaf_index) const {
  Writer w;
  write_leaf_content(w, *this);
  // The group id and leaf index are signed but not sent with the leaf, so the verifier must supply
  // the same values. A signature made for leaf 3 then does not fit leaf 4. A leaf in a key package
  // is signed before it has a place in a group, so both arguments are ignored for it.
  if (source == kSourceUpdate || source == kSourceCommit) {
    w.vec(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}
// The key is taken from the leaf itself, so success shows that the holder of that key signed the
// leaf, not who the holder is. The label must be the one used in sign.
bool LeafNode::verify(const Bytes& group_id, std::uint32_t leaf_index) const {
  return verify_with_label(signature_key, "LeafNodeTBS", tbs(group_id, leaf_index), signature);
}
// Set every other field before this call, because a later change to any of them breaks the
// signature. priv must belong to signature_key, which is not set here.
void LeafNode::sign(const SecretBytes& priv, const Bytes& group_id, std::uint32_t leaf_index) {
  signature = sign_with_label(priv, "LeafNodeTBS", tbs(group_id, leaf_index));
}

void write(Writer& w, const ParentNode& v) {
  w.vec(v.encryption_key);
  w.vec(v.parent_hash);
  w.list(v.unmerged_leaves, [](Writer& s, std::uint32_t x) { s.u32(x); });
}
void read(Reader& r, ParentNode& v) {
  v.encryption_key = r.vec();
  v.parent_hash = r.vec();
  v.unmerged_leaves.clear();
  r.list([&](Reader& s) { v.unmerged_leaves.push_back(s.u32()); });
}

// --- key packages ---

Bytes KeyPackage::tbs() const {
  Writer w;
  w.u16(version);
  w.u16(cipher_suite);
  w.vec(init_key);
  // The leaf goes in with its own signature, so it must be signed before the key package is.
  write(w, leaf_node);
  write(w, extensions);
  return w.take();
}
void write(Writer& w, const KeyPackage& v) {
  // raw adds no length prefix: the signed part stands on the wire as it is, and read takes the
  // version straight from its first two bytes.
  w.raw(v.tbs());
  w.vec(v.signature);
}
void read(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.vec();
  read(r, v.leaf_node);
  read(r, v.extensions);
  v.signature = r.vec();
}

// --- proposals ---

void write(Writer& w, const PreSharedKeyId& v) {
  // Type 1 carries an outside id; type 2 names a usage, a group and an epoch instead. The nonce
  // closes both forms.
  w.u8(v.type);
  if (v.type == 1) {
    w.vec(v.psk_id);
  } else if (v.type == 2) {
    w.u8(v.usage);
    w.vec(v.group_id);
    w.u64(v.epoch);
  } else {
    throw Error("invalid PSK type");
  }
  w.vec(v.nonce);
}
void read(Reader& r, PreSharedKeyId& v) {
  v.type = r.u8();
  if (v.type == 1) {
    v.psk_id = r.vec();
  } else if (v.type == 2) {
    v.usage = r.u8();
    v.group_id = r.vec();
    v.epoch = r.u64();
  } else {
    decode_error("invalid PSK type");
  }
  v.nonce = r.vec();
}

// Leaves the type out, so the reader has to learn it some other way; write for a whole Proposal
// puts it in front.
void write_proposal_body(Writer& w, const Proposal& v) {
  switch (v.type) {
    case kProposalAdd: write(w, v.key_package); break;
    case kProposalUpdate: write(w, v.leaf_node); break;
    case kProposalRemove: w.u32(v.removed); break;
    case kProposalPsk: write(w, v.psk); break;
    case kProposalReinit:
      w.vec(v.group_id);
      w.u16(v.version);
      w.u16(v.cipher_suite);
      write(w, v.extensions);
      break;
    case kProposalExternalInit: w.vec(v.kem_output); break;
    case kProposalGroupContextExtensions: write(w, v.extensions); break;
    default: throw Error("unsupported proposal type");
  }
}
// The type is passed in because the body alone does not tell which it is. It is also stored in v,
// so the result can be written again.
void read_proposal_body(Reader& r, std::uint16_t type, Proposal& v) {
  v.type = type;
  switch (type) {
    case kProposalAdd: read(r, v.key_package); break;
    case kProposalUpdate: read(r, v.leaf_node); break;
    case kProposalRemove: v.removed = r.u32(); break;
    case kProposalPsk: read(r, v.psk); break;
    case kProposalReinit:
      v.group_id = r.vec();
      v.version = r.u16();
      v.cipher_suite = r.u16();
      read(r, v.extensions);
      break;
    case kProposalExternalInit: v.kem_output = r.vec(); break;
    case kProposalGroupContextExtensions: read(r, v.extensions); break;
    default: decode_error("unsupported proposal type");
  }
}
void write(Writer& w, const Proposal& v) {
  w.u16(v.type);
  write_proposal_body(w, v);
}
// The type is read while the arguments are evaluated, so the reader already stands at the body
// when the call begins.
void read(Reader& r, Proposal& v) { read_proposal_body(r, r.u16(), v); }

void write(Writer& w, const ProposalOrRef& v) {
  // The tag is 1 for a proposal carried in full and 2 for a reference to one; read refuses 0 and
  // anything above 2.
  w.u8(v.is_ref ? 2 : 1);
  if (v.is_ref)
    w.vec(v.ref);
  else
    write(w, v.proposal);
}
void read(Reader& r, ProposalOrRef& v) {
  std::uint8_t t = r.u8();
  if (t == 1) {
    v.is_ref = false;
    read(r, v.proposal);
  } else if (t == 2) {
    v.is_ref = true;
    v.ref = r.vec();
  } else {
    decode_error("invalid proposal-or-reference type");
  }
}

// --- commits ---

void write(Writer& w, const HpkeCiphertext& v) {
  w.vec(v.kem_output);
  w.vec(v.ciphertext);
}
void read(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.vec();
  v.ciphertext = r.vec();
}

void write(Writer& w, const UpdatePath& v) {
  write(w, v.leaf_node);
  // Each node carries its key and then a list of ciphertexts, so one list is nested inside another
  // and each has its own length.
  w.list(v.nodes, [](Writer& s, const UpdatePathNode& n) {
    s.vec(n.encryption_key);
    write_list(s, n.secrets);
  });
}
void read(Reader& r, UpdatePath& v) {
  read(r, v.leaf_node);
  v.nodes.clear();
  r.list([&](Reader& s) {
    UpdatePathNode n;
    n.encryption_key = s.vec();
    read_list(s, n.secrets);
    v.nodes.push_back(std::move(n));
  });
}

void write(Writer& w, const Commit& v) {
  write_list(w, v.proposals);
  // The presence marker is written even without a path, because the reader always expects it.
  w.optional_present(v.path.has_value());
  if (v.path) write(w, *v.path);
}
void read(Reader& r, Commit& v) {
  read_list(r, v.proposals);
  // The old path is dropped before the marker is read, so a commit without one comes out empty
  // even when v held a path before.
  v.path.reset();
  if (r.optional_present()) {
    v.path.emplace();
    read(r, *v.path);
  }
}

// --- framing ---

void write(Writer& w, const Sender& v) {
  w.u8(v.type);
  // Only these two types carry an index. The new-member types end after the type byte, and read
  // gives them index 0.
  if (v.type == kSenderMember || v.type == kSenderExternal) w.u32(v.index);
}
void read(Reader& r, Sender& v) {
  v.type = r.u8();
  v.index = 0;
  if (v.type == kSenderMember || v.type == kSenderExternal)
    v.index = r.u32();
  else if (v.type != kSenderNewMemberProposal && v.type != kSenderNewMemberCommit)
    decode_error("invalid sender type");
}

void write(Writer& w, const FramedContent& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  write(w, v.sender);
  w.vec(v.authenticated_data);
  // The content type comes after the sender and the authenticated data, and decides which one of
  // the three bodies follows.
  w.u8(v.content_type);
  switch (v.content_type) {
    case kContentApplication: w.vec(v.application_data); break;
    case kContentProposal: write(w, v.proposal); break;
    case kContentCommit: write(w, v.commit); break;
    default: throw Error("invalid content type");
  }
}
void read(Reader& r, FramedContent& v) {
  v.group_id = r.vec();
  v.epoch = r.u64();
  read(r, v.sender);
  v.authenticated_data = r.vec();
  v.content_type = r.u8();
  switch (v.content_type) {
    case kContentApplication: v.application_data = r.vec(); break;
    case kContentProposal: read(r, v.proposal); break;
    case kContentCommit: read(r, v.commit); break;
    default: decode_error("invalid content type");
  }
}

// The content type is a parameter because these bytes don't record it. With the wrong one, the
// confirmation tag is left out or expected by mistake, and what follows is read from the wrong
// place.
void write(Writer& w, const AuthData& v, std::uint8_t content_type) {
  w.vec(v.signature);
  if (content_type == kContentCommit) w.vec(v.confirmation_tag);
}
void read(Reader& r, AuthData& v, std::uint8_t content_type) {
  v.signature = r.vec();
  v.confirmation_tag.clear();
  if (content_type == kContentCommit) v.confirmation_tag = r.vec();
}

void write(Writer& w, const PublicMessage& v) {
  write(w, v.content);
  write(w, v.auth, v.content.content_type);
  if (v.content.sender.type == kSenderMember) w.vec(v.membership_tag);
}
// The content must be read first: its type decides whether a confirmation tag follows, and its
// sender whether a membership tag does.
void read(Reader& r, PublicMessage& v) {
  read(r, v.content);
  read(r, v.auth, v.content.content_type);
  v.membership_tag.clear();
  if (v.content.sender.type == kSenderMember) v.membership_tag = r.vec();
}

void write(Writer& w, const PrivateMessage& v) {
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.u8(v.content_type);
  w.vec(v.authenticated_data);
  w.vec(v.encrypted_sender_data);
  w.vec(v.ciphertext);
}
void read(Reader& r, PrivateMessage& v) {
  v.group_id = r.vec();
  v.epoch = r.u64();
  v.content_type = r.u8();
  // The range check relies on the three content types being the consecutive values 1 to 3, so 0
  // and 4 are refused. The content itself stays encrypted here, so no body is parsed.
  if (v.content_type < kContentApplication || v.content_type > kContentCommit) decode_error("invalid content type");
  v.authenticated_data = r.vec();
  v.encrypted_sender_data = r.vec();
  v.ciphertext = r.vec();
}

// --- group context and group info ---

void write(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.vec(v.group_id);
  w.u64(v.epoch);
  w.vec(v.tree_hash);
  w.vec(v.confirmed_transcript_hash);
  write(w, v.extensions);
}
void read(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.vec();
  v.epoch = r.u64();
  v.tree_hash = r.vec();
  v.confirmed_transcript_hash = r.vec();
  read(r, v.extensions);
}
// The qualified name is needed because inside the class a plain encode finds this member, not the
// free template.
Bytes GroupContext::encode() const { return mls::encode(*this); }

// Covers everything except the signature, and write reuses it as the front of the wire form. The
// signer index is included, so it cannot be changed without breaking the signature.
Bytes GroupInfo::tbs() const {
  Writer w;
  write(w, group_context);
  write(w, extensions);
  w.vec(confirmation_tag);
  w.u32(signer);
  return w.take();
}
void write(Writer& w, const GroupInfo& v) {
  w.raw(v.tbs());
  w.vec(v.signature);
}
void read(Reader& r, GroupInfo& v) {
  read(r, v.group_context);
  read(r, v.extensions);
  v.confirmation_tag = r.vec();
  v.signer = r.u32();
  v.signature = r.vec();
}

// --- welcome ---

void write(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  // There is one entry per new member; the group info after the list is encrypted once and shared
  // by them all.
  w.list(v.secrets, [](Writer& s, const EncryptedGroupSecrets& e) {
    s.vec(e.new_member);
    write(s, e.encrypted_group_secrets);
  });
  w.vec(v.encrypted_group_info);
}
void read(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  v.secrets.clear();
  r.list([&](Reader& s) {
    EncryptedGroupSecrets e;
    e.new_member = s.vec();
    read(s, e.encrypted_group_secrets);
    v.secrets.push_back(std::move(e));
  });
  v.encrypted_group_info = r.vec();
}

void write(Writer& w, const GroupSecrets& v) {
  w.vec(v.joiner_secret);
  w.optional_present(v.path_secret.has_value());
  if (v.path_secret) w.vec(*v.path_secret);
  write_list(w, v.psks);
}
void read(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.vec();
  v.path_secret.reset();
  // An absent path secret stays nullopt, which differs from one that is present but empty.
  if (r.optional_present()) v.path_secret = r.vec();
  read_list(r, v.psks);
}

// --- MLSMessage ---

void write(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  w.u16(v.wire_format);
  // Only the member named by wire_format is written. The caller must set both, since a filled
  // member under another format is silently ignored.
  switch (v.wire_format) {
    case kWirePublic: write(w, v.public_message); break;
    case kWirePrivate: write(w, v.private_message); break;
    case kWireWelcome: write(w, v.welcome); break;
    case kWireGroupInfo: write(w, v.group_info); break;
    case kWireKeyPackage: write(w, v.key_package); break;
    default: throw Error("invalid wire format");
  }
}
void read(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  // The version is checked before anything else is parsed, because the layout below is known for
  // this version only. Writing does not make this check.
  if (v.version != kVersion10) decode_error("unsupported protocol version");
  v.wire_format = r.u16();
  switch (v.wire_format) {
    case kWirePublic: read(r, v.public_message); break;
    case kWirePrivate: read(r, v.private_message); break;
    case kWireWelcome: read(r, v.welcome); break;
    case kWireGroupInfo: read(r, v.group_info); break;
    case kWireKeyPackage: read(r, v.key_package); break;
    default: decode_error("invalid wire format");
  }
}

}  // namespace kor::mls
