// Error type of the encrypted session layer: a message from the server that cannot be
// decrypted or read, or a request the server refused for good (bad_msg_notification codes
// that sending again cannot fix).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mtproto::session {

class SessionError : public std::runtime_error {
 public:
  enum class Kind {
    undecryptable,  // the packet failed the checks of MTProto 2.0 decryption
    malformed,      // a decrypted message whose contents cannot be read
    rejected,       // the server refused a message (bad_msg_notification)
  };

  SessionError(Kind kind, const std::string& message, std::int32_t code = 0)
      : std::runtime_error(message), kind_(kind), code_(code) {}

  Kind kind() const noexcept { return kind_; }
  // For rejected: the bad_msg_notification error code (16, 17, 18, 19, 20, 32, ...).
  std::int32_t code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::int32_t code_;
};

}  // namespace mtproto::session
