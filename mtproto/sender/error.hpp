// Errors of RPC calls: RpcError is the server's answer rpc_error to a request; SenderError is
// a call that got no answer (connection lost, refused by the session layer, cancelled sender).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mtproto/base/error.hpp"

namespace mtproto::sender {

// The server refused a request with rpc_error. Names that end in a number, such as
// FLOOD_WAIT_30 or PHONE_MIGRATE_4, are split into `name` ("FLOOD_WAIT") and `value` (30).
class RpcError : public Error {
 public:
  RpcError(std::int32_t code, std::string message);

  std::int32_t code;    // 303, 400, 401, 420, ...
  std::string message;  // as the server sent it: "FLOOD_WAIT_30"
  std::string name;     // without the number: "FLOOD_WAIT"
  std::optional<std::int64_t> value;
};

enum class SenderErrorKind {
  not_connected,     // no connection is running
  connection_lost,   // the connection ended while the call waited for its answer
  refused,           // the server refused the message (bad_msg_notification)
  too_many_resends,  // the server kept asking for the request again
  malformed_answer,  // the answer could not be read as the request's result type
  timeout,           // no answer in time: the call's deadline, or the keep-alive ping's
};

class SenderError : public KindedError<SenderErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::sender
