// The library's errors share one base, so a caller can catch every failure of the library in
// one place and show its readable message. Each layer throws its own type derived from it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mtproto {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that also says what kind of failure it was and, for some kinds, the number the
// peer sent with it (a transport error code, a bad_msg_notification code).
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

}  // namespace mtproto
