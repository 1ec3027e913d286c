// Reading packets from the server: the checks of incoming messages, the server's clock, and
// the service messages about messages.
#include <algorithm>

#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/message.hpp"
#include "mtproto/session/encrypted_session.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/service.hpp"

namespace mtproto::session {
namespace {

namespace mt = tl::mt;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Server msg_ids further than this from our idea of the server's time show that our clock is
// off (the server's own window for our ids).
constexpr std::int64_t kMaxAgeNs = 300 * kNsPerSecond;
constexpr std::int64_t kMaxAheadNs = 30 * kNsPerSecond;
// Our ids may run this far ahead of the server's time before the session starts anew (the
// server refuses ids more than 30 s ahead).
constexpr std::int64_t kMaxIdLeadNs = 10 * kNsPerSecond;

}  // namespace

std::vector<Event> EncryptedSession::receive(ByteView packet) {
  return receive(Bytes(packet.begin(), packet.end()));
}

std::vector<Event> EncryptedSession::receive(Bytes&& packet) {
  crypto::DecryptedMessage message;
  try {
    message = crypto::decrypt_message(key_, crypto::Direction::server_to_client, std::move(packet));
  } catch (const crypto::CryptoError& e) {
    throw SessionError(SessionError::Kind::undecryptable,
                       std::string("a packet from the server failed decryption: ") + e.what());
  }
  if (message.header.session_id != session_id_) {
    ++stats_.ignored_wrong_session;
    return {};
  }
  std::vector<Event> events;
  try {
    handle(message.header.msg_id, message.header.seq_no, message.body, true, events, &message.body);
  } catch (const tl::TlError& e) {
    throw SessionError(SessionError::Kind::malformed,
                       std::string("unreadable message from the server: ") + e.what());
  }
  return events;
}

EncryptedSession::IdCheck EncryptedSession::check_msg_id(std::int64_t msg_id) {
  // Server message ids are odd: 1 or 3 modulo 4.
  if ((msg_id & 1) == 0) return IdCheck::bad;
  if (received_ids_.contains(msg_id)) return IdCheck::duplicate;
  if (received_ids_.size() >= limits_.remembered_ids && msg_id < *received_ids_.begin()) {
    return IdCheck::duplicate;  // older than everything we still remember
  }
  received_ids_.insert(msg_id);
  while (received_ids_.size() > limits_.remembered_ids) received_ids_.erase(received_ids_.begin());
  return IdCheck::fresh;
}

void EncryptedSession::correct_clock(std::int64_t msg_id) {
  clock_synchronised_ = true;
  if (msg_id == last_clock_source_) return;
  last_clock_source_ = msg_id;
  ids_.correct_from_server_id(msg_id);
  ++stats_.time_corrections;
}

void EncryptedSession::follow_server_clock(std::int64_t msg_id) {
  if (!clock_synchronised_) {
    correct_clock(msg_id);
    return;
  }
  const std::int64_t at = msg_id_time_ns(msg_id);
  const std::int64_t now = ids_.server_now_ns();
  if (at < now - kMaxAgeNs || at > now + kMaxAheadNs) correct_clock(msg_id);
}

void EncryptedSession::handle(std::int64_t msg_id, std::int32_t seq_no, ByteView body,
                              bool top_level, std::vector<Event>& events, Bytes* owner) {
  const IdCheck check = check_msg_id(msg_id);
  if (check == IdCheck::bad) {
    ++stats_.ignored_bad_msg_id;
    return;
  }
  // A content-related message is acknowledged even when it is a repeat: the server repeats
  // what it did not see acknowledged.
  if ((seq_no & 1) != 0) pending_acks_.push_back(msg_id);
  if (check == IdCheck::duplicate) {
    ++stats_.ignored_duplicates;
    return;
  }
  follow_server_clock(msg_id);

  tl::Reader r(body);
  if (r.peek_u32() == tl::kMsgContainerId) {
    if (!top_level) {
      throw tl::TlError(tl::TlError::Kind::invalid_value, "msg_container inside a msg_container");
    }
    r.read_u32();
    for (const auto& item : mt::read_msg_container(r)) {
      handle(item.msg_id, item.seqno, item.body, false, events);
    }
    return;
  }
  tl::ReaderLimits limits;
  limits.max_inflated_size = limits_.max_inflated_size;
  dispatch(Incoming{msg_id, body, false, limits, events, owner});
}

void EncryptedSession::dispatch(Incoming in) {
  const std::uint32_t id = tl::Reader(in.body).peek_u32();
  switch (id) {
    case tl::kGzipPackedId:
      return on_gzip_packed(in);
    case tl::kRpcResultId:
      return on_rpc_result(in);
    // Answers that arrive bare, matched by the id of the request they answer.
    case mt::pong::ID:
      return on_bare_answer(in, tl::decode_as<mt::pong>(in.body)->msg_id);
    case mt::future_salts::ID:
      return on_bare_answer(in, tl::decode_as<mt::future_salts>(in.body)->req_msg_id);
    case mt::msgs_state_info::ID:
      return on_bare_answer(in, tl::decode_as<mt::msgs_state_info>(in.body)->req_msg_id);
    // Bare answers that name no request: the sender matches them by what they answer.
    case mt::destroy_session_ok::ID:
      in.events.push_back(
          DestroySessionAnswer{tl::decode_as<mt::destroy_session_ok>(in.body)->session_id,
                               Bytes(in.body.begin(), in.body.end())});
      return;
    case mt::destroy_session_none::ID:
      in.events.push_back(
          DestroySessionAnswer{tl::decode_as<mt::destroy_session_none>(in.body)->session_id,
                               Bytes(in.body.begin(), in.body.end())});
      return;
    case mt::destroy_auth_key_ok::ID:
    case mt::destroy_auth_key_none::ID:
    case mt::destroy_auth_key_fail::ID:
      in.events.push_back(DestroyAuthKeyAnswer{Bytes(in.body.begin(), in.body.end())});
      return;
    case mt::bad_server_salt::ID:
      return on_bad_server_salt(in);
    case mt::bad_msg_notification::ID:
      return on_bad_msg_notification(in);
    case mt::new_session_created::ID:
      return on_new_session_created(in);
    case mt::msg_detailed_info::ID:
      return on_detailed_info(in, tl::decode_as<mt::msg_detailed_info>(in.body)->answer_msg_id);
    case mt::msg_new_detailed_info::ID:
      return on_detailed_info(in, tl::decode_as<mt::msg_new_detailed_info>(in.body)->answer_msg_id);
    case mt::msgs_state_req::ID:
      return on_msgs_state_req(in);
    case mt::msg_resend_req::ID:
      // The server lost messages of ours: those still waiting for an answer go out again
      // (the sender caps how often).
      in.events.push_back(SendAgain{tl::decode_as<mt::msg_resend_req>(in.body)->msg_ids});
      return;
    // Service messages that need nothing from us.
    case mt::msgs_ack::ID:
    case mt::msgs_all_info::ID:
    case mt::http_wait::ID:
      return;
    default:
      in.events.push_back(Update{in.msg_id, Bytes(in.body.begin(), in.body.end())});
  }
}

void EncryptedSession::on_gzip_packed(Incoming in) {
  if (in.inflated) {
    throw tl::TlError(tl::TlError::Kind::limit_exceeded, "gzip_packed inside gzip_packed");
  }
  const auto contents = mt::unpack_gzip(in.body, in.limits);
  dispatch(Incoming{in.msg_id, *contents, true, in.limits, in.events, nullptr});
}

void EncryptedSession::on_rpc_result(Incoming in) {
  tl::Reader r(in.body, in.limits);
  r.read_u32();
  const mt::RpcResult rpc = mt::read_rpc_result(r);
  ReceivedBytes result;
  if (auto contents = mt::unpack_gzip(rpc.result, in.limits)) {
    result.buffer = std::move(*contents);
  } else if (in.owner != nullptr) {
    // The packet's buffer becomes the answer, its headers skipped: no fresh buffer and copy
    // for a large answer (file parts). The result runs to the end of the body.
    result.offset = static_cast<std::size_t>(rpc.result.data() - in.owner->data());
    result.buffer = std::move(*in.owner);
  } else {
    result.buffer.assign(rpc.result.begin(), rpc.result.end());
  }
  const ByteView answer = result.view();
  if (answer.size() >= 4 && load_le32(answer.data()) == mt::rpc_error::ID) {
    auto error = tl::decode_as<mt::rpc_error>(answer);
    in.events.push_back(
        RpcErrorAnswer{rpc.req_msg_id, error->error_code, std::move(error->error_message)});
  } else {
    in.events.push_back(RpcAnswer{rpc.req_msg_id, std::move(result)});
  }
}

void EncryptedSession::on_bare_answer(Incoming in, std::int64_t req_msg_id) {
  in.events.push_back(RpcAnswer{req_msg_id, {Bytes(in.body.begin(), in.body.end())}});
}

void EncryptedSession::on_bad_server_salt(Incoming in) {
  const auto bad = tl::decode_as<mt::bad_server_salt>(in.body);
  salt_ = bad->new_server_salt;
  ++stats_.salt_updates;
  in.events.push_back(SendAgain{resolve(bad->bad_msg_id)});
}

void EncryptedSession::on_bad_msg_notification(Incoming in) {
  const auto bad = tl::decode_as<mt::bad_msg_notification>(in.body);
  if (bad->error_code != 16 && bad->error_code != 17) {
    in.events.push_back(Refused{resolve(bad->bad_msg_id), bad->error_code});
    return;
  }
  // Our clock is off: take the server's time from this notification's own id.
  correct_clock(in.msg_id);
  in.events.push_back(SendAgain{resolve(bad->bad_msg_id)});
  // Ids must grow within a session: when the clock went back so far that they would stay
  // ahead of the server's time, the session starts anew.
  if (ids_.last_id_ahead_ns() > kMaxIdLeadNs) {
    restart();
    in.events.push_back(SessionRestarted{});
  }
}

void EncryptedSession::on_new_session_created(Incoming in) {
  const auto created = tl::decode_as<mt::new_session_created>(in.body);
  salt_ = created->server_salt;
  first_msg_id_ = created->first_msg_id;
  ++stats_.salt_updates;
  in.events.push_back(NewSession{created->first_msg_id, created->unique_id});
}

// The answer is answer_msg_id: acknowledge it when we have it, ask for it otherwise.
void EncryptedSession::on_detailed_info(Incoming, std::int64_t answer_msg_id) {
  if (received_ids_.contains(answer_msg_id)) {
    pending_acks_.push_back(answer_msg_id);
    return;
  }
  mt::msg_resend_req req;
  req.msg_ids.push_back(answer_msg_id);
  service_out_.push_back(tl::serialize(req));
}

// The server asks what became of its messages: one state byte each, as the service messages
// page defines them.
void EncryptedSession::on_msgs_state_req(Incoming in) {
  const auto req = tl::decode_as<mt::msgs_state_req>(in.body);
  mt::msgs_state_info info;
  info.req_msg_id = in.msg_id;
  for (const std::int64_t asked : req->msg_ids) info.info.push_back(state_of(asked));
  service_out_.push_back(tl::serialize(info));
}

std::uint8_t EncryptedSession::state_of(std::int64_t server_msg_id) const {
  // 1: nothing known (older than what we remember), 2: not received, 3: not received and
  // newer than anything we have, 4: received (which also acknowledges it).
  if (received_ids_.contains(server_msg_id)) return 4;
  if (received_ids_.empty() || server_msg_id < *received_ids_.begin()) return 1;
  if (server_msg_id > *received_ids_.rbegin()) return 3;
  return 2;
}

}  // namespace mtproto::session
