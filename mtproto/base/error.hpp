// The library's errors share one base and one form, so a caller can catch every failure of the
// library in one place and show its readable message. Each layer throws its own type,
// KindedError<its kind enum>: what() is the readable message, kind() says what failed in a
// form a caller can test, and code() carries the number that came with it where there is one.
// RpcError (the server's rpc_error) carries the server's own code and message instead.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mtproto {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that also says what kind of failure it was and, for some kinds, the number the
// peer or the system gave with it (a transport error code, a bad_msg_notification code, the
// errno of a file error).
template <class KindEnum>
class KindedError : public Error {
 public:
  using Kind = KindEnum;

  KindedError(Kind kind, const std::string& message, std::int32_t code = 0)
      : Error(message), kind_(kind), code_(code) {}

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::int32_t code_;
};

// The readable message of a caught failure for a log line or an answer: what() of a
// std::exception, `unknown` for anything else thrown, and `none` when there is no failure.
std::string describe(const std::exception_ptr& failure, std::string_view unknown = "unknown error",
                     std::string_view none = "no error");

}  // namespace mtproto
