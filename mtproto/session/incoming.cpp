// Reading packets from the server: the checks of incoming messages and the service
// messages about messages.
#include <algorithm>

#include "mtproto/crypto/error.hpp"
#include "mtproto/crypto/message.hpp"
#include "mtproto/session/encrypted_session.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tl/generated/mt.hpp"
#include "mtproto/tl/service.hpp"

namespace mtproto::session {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Incoming msg_ids more than this far from the server's time now are ignored.
constexpr std::int64_t kMaxAgeNs = 300 * kNsPerSecond;
constexpr std::int64_t kMaxAheadNs = 30 * kNsPerSecond;
// Our ids may run this far ahead of the server's time before the session starts anew (the
// server refuses ids more than 30 s ahead).
constexpr std::int64_t kMaxIdLeadNs = 10 * kNsPerSecond;

bool is_time_notice_body(ByteView body) {
  // bad_msg_notification bad_msg_id:long bad_msg_seqno:int error_code:int
  if (body.size() < 20) return false;
  if (crypto::load_le32(body.data()) != tl::mt::bad_msg_notification::ID) return false;
  const auto code = static_cast<std::int32_t>(crypto::load_le32(body.data() + 16));
  return code == 16 || code == 17;
}

// A notification that our clock is wrong must get through the time window check, which
// relies on that very clock.
bool carries_time_notice(ByteView body) {
  if (is_time_notice_body(body)) return true;
  if (body.size() < 4 || crypto::load_le32(body.data()) != tl::kMsgContainerId) return false;
  try {
    tl::Reader r(body.subspan(4));
    for (const auto& item : tl::mt::read_msg_container(r)) {
      if (is_time_notice_body(item.body)) return true;
    }
  } catch (const tl::Error&) {
    // Malformed containers are reported when they are read for real.
  }
  return false;
}

}  // namespace

std::vector<Event> EncryptedSession::receive(ByteView packet) {
  crypto::DecryptedMessage message;
  try {
    message = crypto::decrypt_message(key_, crypto::Direction::server_to_client, packet);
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
    handle(message.header.msg_id, message.header.seq_no, message.body, true, events);
  } catch (const tl::Error& e) {
    throw SessionError(SessionError::Kind::malformed,
                       std::string("unreadable message from the server: ") + e.what());
  }
  return events;
}

EncryptedSession::IdCheck EncryptedSession::check_msg_id(std::int64_t msg_id,
                                                         bool exempt_from_window) {
  // Server message ids are odd: 1 or 3 modulo 4.
  if ((msg_id & 1) == 0) return IdCheck::bad;
  if (clock_synchronised_ && !exempt_from_window) {
    const std::int64_t at = msg_id_time_ns(msg_id);
    const std::int64_t now = ids_.server_now_ns();
    if (at < now - kMaxAgeNs || at > now + kMaxAheadNs) return IdCheck::bad;
  }
  if (received_ids_.contains(msg_id)) return IdCheck::duplicate;
  if (received_ids_.size() >= limits_.remembered_ids && msg_id < *received_ids_.begin()) {
    return IdCheck::duplicate;  // older than everything we still remember
  }
  received_ids_.insert(msg_id);
  while (received_ids_.size() > limits_.remembered_ids) received_ids_.erase(received_ids_.begin());
  return IdCheck::fresh;
}

void EncryptedSession::handle(std::int64_t msg_id, std::int32_t seq_no, ByteView body,
                              bool top_level, std::vector<Event>& events) {
  const IdCheck check = check_msg_id(msg_id, carries_time_notice(body));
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

  tl::Reader r(body);
  if (r.peek_u32() == tl::kMsgContainerId) {
    if (!top_level) {
      throw tl::Error(tl::Error::Kind::invalid_value, "msg_container inside a msg_container");
    }
    r.read_u32();
    for (const auto& item : tl::mt::read_msg_container(r)) {
      handle(item.msg_id, item.seqno, item.body, false, events);
    }
    return;
  }
  dispatch(msg_id, body, false, events);
}

void EncryptedSession::dispatch(std::int64_t msg_id, ByteView body, bool inflated,
                                std::vector<Event>& events) {
  tl::ReaderLimits reader_limits;
  reader_limits.max_inflated_size = limits_.max_inflated_size;
  tl::Reader r(body, reader_limits);
  const std::uint32_t id = r.peek_u32();
  namespace mt = tl::mt;

  switch (id) {
    case tl::kGzipPackedId: {
      if (inflated) {
        throw tl::Error(tl::Error::Kind::limit_exceeded, "gzip_packed inside gzip_packed");
      }
      const auto contents = mt::unpack_gzip(body, reader_limits);
      dispatch(msg_id, *contents, true, events);
      return;
    }
    case tl::kRpcResultId: {
      r.read_u32();
      const mt::RpcResult rpc = mt::read_rpc_result(r);
      Bytes result;
      if (auto contents = mt::unpack_gzip(rpc.result, reader_limits)) {
        result = std::move(*contents);
      } else {
        result.assign(rpc.result.begin(), rpc.result.end());
      }
      if (result.size() >= 4 && crypto::load_le32(result.data()) == mt::rpc_error::ID) {
        auto error = tl::decode_as<mt::rpc_error>(result);
        events.push_back(
            RpcErrorAnswer{rpc.req_msg_id, error->error_code, std::move(error->error_message)});
      } else {
        events.push_back(RpcAnswer{rpc.req_msg_id, std::move(result)});
      }
      return;
    }
    // Answers that arrive bare, matched by the id of the request they answer.
    case mt::pong::ID: {
      const auto pong = tl::decode_as<mt::pong>(body);
      events.push_back(RpcAnswer{pong->msg_id, Bytes(body.begin(), body.end())});
      return;
    }
    case mt::future_salts::ID: {
      const auto salts = tl::decode_as<mt::future_salts>(body);
      events.push_back(RpcAnswer{salts->req_msg_id, Bytes(body.begin(), body.end())});
      return;
    }
    case mt::msgs_state_info::ID: {
      const auto info = tl::decode_as<mt::msgs_state_info>(body);
      events.push_back(RpcAnswer{info->req_msg_id, Bytes(body.begin(), body.end())});
      return;
    }
    case mt::bad_server_salt::ID: {
      const auto bad = tl::decode_as<mt::bad_server_salt>(body);
      salt_ = bad->new_server_salt;
      ++stats_.salt_updates;
      events.push_back(SendAgain{resolve(bad->bad_msg_id)});
      return;
    }
    case mt::bad_msg_notification::ID: {
      const auto bad = tl::decode_as<mt::bad_msg_notification>(body);
      if (bad->error_code == 16 || bad->error_code == 17) {
        // Our clock is off: take the server's time from this notification's own id.
        ids_.correct_from_server_id(msg_id);
        clock_synchronised_ = true;
        ++stats_.time_corrections;
        events.push_back(SendAgain{resolve(bad->bad_msg_id)});
        // Ids must grow within a session: when the clock went back so far that they would
        // stay ahead of the server's time, the session starts anew.
        if (ids_.last_id_ahead_ns() > kMaxIdLeadNs) {
          restart();
          events.push_back(SessionRestarted{});
        }
      } else {
        events.push_back(Refused{resolve(bad->bad_msg_id), bad->error_code});
      }
      return;
    }
    case mt::new_session_created::ID: {
      const auto created = tl::decode_as<mt::new_session_created>(body);
      salt_ = created->server_salt;
      first_msg_id_ = created->first_msg_id;
      ++stats_.salt_updates;
      events.push_back(NewSession{created->first_msg_id, created->unique_id});
      return;
    }
    case mt::msg_detailed_info::ID:
    case mt::msg_new_detailed_info::ID: {
      // The answer is answer_msg_id: acknowledge it when we have it, ask for it otherwise.
      const auto info = tl::decode_as<mt::MsgDetailedInfo>(body);
      const std::int64_t answer =
          id == mt::msg_detailed_info::ID
              ? static_cast<const mt::msg_detailed_info&>(*info).answer_msg_id
              : static_cast<const mt::msg_new_detailed_info&>(*info).answer_msg_id;
      if (received_ids_.contains(answer)) {
        pending_acks_.push_back(answer);
      } else {
        mt::msg_resend_req req;
        req.msg_ids.push_back(answer);
        service_out_.push_back(tl::serialize(req));
      }
      return;
    }
    // Service messages that need nothing from us.
    case mt::msgs_ack::ID:
    case mt::msg_resend_req::ID:
    case mt::msgs_state_req::ID:
    case mt::msgs_all_info::ID:
    case mt::destroy_session_ok::ID:
    case mt::destroy_session_none::ID:
    case mt::http_wait::ID:
      return;
    default:
      events.push_back(Update{msg_id, Bytes(body.begin(), body.end())});
  }
}

}  // namespace mtproto::session
