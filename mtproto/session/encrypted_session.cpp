#include "mtproto/session/encrypted_session.hpp"

#include <stdexcept>

#include "mtproto/crypto/message.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/service.hpp"

namespace mtproto::session {
namespace {

// msgs_ack holds at most this many ids.
constexpr std::size_t kMaxAckIds = 8192;
// A container holds at most this many messages.
constexpr std::size_t kMaxContainerMessages = 1020;

}  // namespace

std::string describe_bad_msg_code(std::int32_t code) {
  switch (code) {
    case 16:
      return "msg_id too low";
    case 17:
      return "msg_id too high";
    case 18:
      return "incorrect two lower order bits of msg_id";
    case 19:
      return "container msg_id is the same as that of a previous message";
    case 20:
      return "message too old";
    case 32:
      return "msg_seqno too low";
    case 33:
      return "msg_seqno too high";
    case 34:
      return "an even msg_seqno expected";
    case 35:
      return "an odd msg_seqno expected";
    case 48:
      return "incorrect server salt";
    case 64:
      return "invalid container";
    default:
      return "unknown error code " + std::to_string(code);
  }
}

EncryptedSession::EncryptedSession(const crypto::AuthKey& auth_key, std::int64_t server_salt,
                                   Clock clock, SessionLimits limits)
    : key_(auth_key),
      salt_(server_salt),
      session_id_(static_cast<std::int64_t>(crypto::random_u64())),
      limits_(limits),
      ids_(std::move(clock)) {}

void EncryptedSession::set_time_offset_ns(std::int64_t offset_ns) {
  ids_.set_offset_ns(offset_ns);
  clock_synchronised_ = true;
}

void EncryptedSession::restart() {
  session_id_ = static_cast<std::int64_t>(crypto::random_u64());
  content_count_ = 0;
  ids_.restart();
  containers_.clear();
  pending_acks_.clear();  // they belong to the old session
}

std::int32_t EncryptedSession::next_seq_no(bool content_related) {
  if (!content_related) return content_count_ * 2;
  return content_count_++ * 2 + 1;
}

PackedPacket EncryptedSession::pack(std::span<const OutgoingMessage> messages) {
  // Everything that goes out in this packet: our own service messages first.
  std::vector<OutgoingMessage> all;
  Bytes ack_body;
  if (!pending_acks_.empty()) {
    tl::mt::msgs_ack ack;
    const std::size_t n = std::min(pending_acks_.size(), kMaxAckIds);
    ack.msg_ids.assign(pending_acks_.begin(), pending_acks_.begin() + static_cast<long>(n));
    pending_acks_.erase(pending_acks_.begin(), pending_acks_.begin() + static_cast<long>(n));
    ack_body = tl::serialize(ack);
    all.push_back({ack_body, false});
  }
  const std::vector<Bytes> service = std::move(service_out_);
  service_out_.clear();
  for (const Bytes& body : service) all.push_back({body, true});
  all.insert(all.end(), messages.begin(), messages.end());

  if (all.empty()) throw std::logic_error("EncryptedSession::pack called with nothing to send");
  if (all.size() > kMaxContainerMessages) {
    throw std::logic_error("EncryptedSession::pack: too many messages for one container");
  }

  PackedPacket out;
  const std::size_t first_caller = all.size() - messages.size();
  if (all.size() == 1) {
    const crypto::MessageHeader header{salt_, session_id_, ids_.next_id(),
                                       next_seq_no(all[0].content_related)};
    out.packet =
        crypto::encrypt_message(key_, crypto::Direction::client_to_server, header, all[0].body);
    if (first_caller == 0) out.msg_ids.push_back(header.msg_id);
    return out;
  }

  // Contents first, so that the container's msg_id is greater than theirs.
  std::vector<tl::mt::ContainerMessage> items;
  items.reserve(all.size());
  std::vector<std::int64_t> inner_ids;
  // The container's size up front: an upload part is half a megabyte, which a growing buffer
  // would copy over and over.
  std::size_t container_bytes = 8;
  for (const OutgoingMessage& m : all) {
    items.push_back({ids_.next_id(), next_seq_no(m.content_related), m.body});
    inner_ids.push_back(items.back().msg_id);
    container_bytes += 16 + m.body.size();
  }
  tl::Writer w(container_bytes);
  tl::mt::write_msg_container(w, items);
  const crypto::MessageHeader header{salt_, session_id_, ids_.next_id(), next_seq_no(false)};
  out.packet = crypto::encrypt_message(key_, crypto::Direction::client_to_server, header, w.data());
  out.container_id = header.msg_id;
  out.msg_ids.assign(inner_ids.begin() + static_cast<long>(first_caller), inner_ids.end());
  remember_container(header.msg_id, std::move(inner_ids));
  return out;
}

void EncryptedSession::remember_container(std::int64_t container_id,
                                          std::vector<std::int64_t> ids) {
  containers_.emplace_back(container_id, std::move(ids));
  while (containers_.size() > limits_.remembered_containers) containers_.pop_front();
}

std::vector<std::int64_t> EncryptedSession::resolve(std::int64_t msg_id) const {
  for (const auto& [container, inner] : containers_) {
    if (container == msg_id) return inner;
  }
  return {msg_id};
}

}  // namespace mtproto::session
