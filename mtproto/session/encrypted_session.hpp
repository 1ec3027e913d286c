// The encrypted message layer of one MTProto session, without any I/O: it turns requests
// into encrypted packets and packets from the server into events for the sender.
//
// Outgoing: every message gets a msg_id (MessageIdClock) and a seq_no (odd and counting for
// content-related messages, even for acks and containers); the acknowledgements owed to the
// server ride along in the same packet, several messages go out in one msg_container whose
// msg_id is greater than those of its contents.
//
// Incoming: packets are decrypted and checked as the security guidelines ask (session_id,
// server msg_id parity, duplicate ids ignored). The clock follows the server: until the
// server's time is known (a key restored from storage keeps none), the first message sets it;
// afterwards a message outside the time window (more than 300 s old or 30 s ahead) corrects
// it rather than being dropped, since a message that decrypts with our key and carries our
// fresh session_id and an unseen msg_id can only come from the server, and dropping it would
// leave its call waiting while the server, which accepts our ids, never complains;
// containers and gzip_packed are opened; every content-related message is queued for
// acknowledgement; the service messages about messages are handled here (new salt, time
// correction, new session) and the rest becomes events: answers to requests (rpc_result and
// the bare pong, future_salts, msgs_state_info), requests to send again, refused requests and
// updates.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mtproto/base/message_id.hpp"
#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/bytes.hpp"
#include "mtproto/tl/reader.hpp"
#include "mtproto/tl/types.hpp"

namespace mtproto::session {

using crypto::Bytes;
using crypto::ByteView;

// One message to send: its boxed TL body and whether it is content-related (needs an
// acknowledgement: requests, pings; not acks or containers).
struct OutgoingMessage {
  ByteView body;
  bool content_related = true;
};

struct PackedPacket {
  Bytes packet;                       // auth_key_id + msg_key + encrypted data
  std::vector<std::int64_t> msg_ids;  // of the caller's messages, in their order
  std::int64_t container_id = 0;      // 0 when the packet holds a single message
};

// Events of incoming packets.
struct RpcAnswer {  // the result of a request: rpc_result, or a bare pong/future_salts/...
  std::int64_t req_msg_id = 0;
  ReceivedBytes result;  // boxed, gzip_packed already inflated
};
struct RpcErrorAnswer {  // rpc_result carrying rpc_error
  std::int64_t req_msg_id = 0;
  std::int32_t error_code = 0;
  std::string error_message;
};
struct SendAgain {  // the server did not execute these; send them again with new msg_ids
  std::vector<std::int64_t> msg_ids;
};
struct Refused {  // bad_msg_notification that sending again cannot fix
  std::vector<std::int64_t> msg_ids;
  std::int32_t error_code = 0;
};
struct Update {  // any other content: updates and the like
  std::int64_t msg_id = 0;
  Bytes body;
};
struct NewSession {  // the server created a session for us (new_session_created)
  std::int64_t first_msg_id = 0;
  std::int64_t unique_id = 0;
};
// The bare answers to destroy_session (destroy_session_ok / _none), naming the session.
struct DestroySessionAnswer {
  std::int64_t session_id = 0;
  Bytes body;  // boxed
};
// The bare answers to destroy_auth_key (destroy_auth_key_ok / _none / _fail).
struct DestroyAuthKeyAnswer {
  Bytes body;  // boxed
};
// The clock went back so far that ids could no longer grow: this side started a new session
// (new session_id, seq_no from 0). Answers to requests of the old session will not be
// accepted, so everything in flight must be sent again.
struct SessionRestarted {};
using Event = std::variant<RpcAnswer, RpcErrorAnswer, SendAgain, Refused, Update, NewSession,
                           SessionRestarted, DestroySessionAnswer, DestroyAuthKeyAnswer>;

// Text of a bad_msg_notification error code, for error messages.
std::string describe_bad_msg_code(std::int32_t code);

struct SessionLimits {
  std::size_t remembered_ids = 1024;          // server msg_ids kept for duplicate detection
  std::size_t remembered_containers = 256;    // our recent containers, to resolve their ids
  std::size_t max_inflated_size = 32u << 20;  // of one gzip_packed
};

// Counters that make ignored input visible to callers and tests.
struct SessionStats {
  std::uint64_t ignored_duplicates = 0;
  std::uint64_t ignored_wrong_session = 0;
  std::uint64_t ignored_bad_msg_id = 0;  // wrong parity
  std::uint64_t time_corrections = 0;    // the clock set or corrected from a server msg_id
  std::uint64_t salt_updates = 0;
};

class EncryptedSession {
 public:
  EncryptedSession(const crypto::AuthKey& auth_key, std::int64_t server_salt,
                   Clock clock = system_clock_ns, SessionLimits limits = {});

  // Encrypts the messages, preceded by a msgs_ack of what we owe the server and by service
  // messages this layer wants to send, into one packet (a container when more than one).
  PackedPacket pack(std::span<const OutgoingMessage> messages);

  // Decrypts and reads one packet from the server. SessionError(undecryptable) when the
  // packet fails the decryption checks, SessionError(malformed) when its contents cannot be
  // read. Ignored messages (duplicates, another session, bad ids) give no events.
  std::vector<Event> receive(ByteView packet);
  // The same, decrypting in the packet's buffer; a large answer keeps that buffer.
  std::vector<Event> receive(Bytes&& packet);

  // Whether acknowledgements or service messages wait to be sent, and how many acks.
  bool has_pending_service() const { return !pending_acks_.empty() || !service_out_.empty(); }
  std::size_t pending_ack_count() const { return pending_acks_.size(); }

  // The offset from the handshake (server_time minus local time); also marks the clock as
  // synchronised. Without it the first message from the server sets the clock.
  void set_time_offset_ns(std::int64_t offset_ns);
  bool clock_synchronised() const noexcept { return clock_synchronised_; }
  std::int64_t time_offset_ns() const { return ids_.offset_ns(); }

  std::int64_t session_id() const noexcept { return session_id_; }
  std::int64_t server_salt() const noexcept { return salt_; }
  std::int64_t first_server_msg_id() const noexcept { return first_msg_id_; }
  const SessionStats& stats() const noexcept { return stats_; }

  // For tests: the next message id and seq_no without sending.
  MessageIdClock& ids() { return ids_; }

 private:
  enum class IdCheck { fresh, duplicate, bad };
  std::int32_t next_seq_no(bool content_related);
  void restart();
  // The msgs_state_info byte for one of the server's message ids.
  std::uint8_t state_of(std::int64_t server_msg_id) const;
  IdCheck check_msg_id(std::int64_t msg_id);
  // Sets the clock from a fresh server msg_id when it is not known yet or the id lies
  // outside the time window.
  void follow_server_clock(std::int64_t msg_id);
  void correct_clock(std::int64_t msg_id);
  // `owner`, when given, is the buffer `body` is all of, free to be taken over.
  void handle(std::int64_t msg_id, std::int32_t seq_no, ByteView body, bool top_level,
              std::vector<Event>& events, Bytes* owner = nullptr);

  // One handler per kind of message; `msg_id` is the message's own id.
  struct Incoming {
    std::int64_t msg_id;
    ByteView body;  // boxed
    bool inflated;  // already taken out of a gzip_packed
    tl::ReaderLimits limits;
    std::vector<Event>& events;
    Bytes* owner = nullptr;  // the buffer `body` is all of, when it may be taken over
  };
  void dispatch(Incoming in);
  void on_gzip_packed(Incoming in);
  void on_rpc_result(Incoming in);
  void on_bare_answer(Incoming in, std::int64_t req_msg_id);
  void on_bad_server_salt(Incoming in);
  void on_bad_msg_notification(Incoming in);
  void on_new_session_created(Incoming in);
  void on_detailed_info(Incoming in, std::int64_t answer_msg_id);
  void on_msgs_state_req(Incoming in);
  std::vector<std::int64_t> resolve(std::int64_t msg_id) const;
  void remember_container(std::int64_t container_id, std::vector<std::int64_t> ids);

  crypto::AuthKey key_;
  std::int64_t salt_;
  std::int64_t session_id_;
  SessionLimits limits_;
  MessageIdClock ids_;
  bool clock_synchronised_ = false;
  std::int64_t last_clock_source_ = 0;  // the server msg_id the clock was last set from
  std::int32_t content_count_ = 0;
  std::int64_t first_msg_id_ = 0;

  std::set<std::int64_t> received_ids_;
  std::vector<std::int64_t> pending_acks_;
  std::vector<Bytes> service_out_;  // content-related service messages (msg_resend_req, ...)
  std::deque<std::pair<std::int64_t, std::vector<std::int64_t>>> containers_;
  SessionStats stats_;
};

}  // namespace mtproto::session
