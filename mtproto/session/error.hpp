// Error type of the encrypted session layer: a message from the server that cannot be
// decrypted or read, or a request the server refused for good (bad_msg_notification codes
// that sending again cannot fix).
#pragma once

#include "mtproto/base/error.hpp"

namespace mtproto::session {

enum class SessionErrorKind {
  undecryptable,  // the packet failed the checks of MTProto 2.0 decryption
  malformed,      // a decrypted message whose contents cannot be read
  rejected,       // the server refused a message (bad_msg_notification)
};

// code(), for rejected: the bad_msg_notification error code (16, 17, 18, 19, 20, 32, ...).
class SessionError : public KindedError<SessionErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::session
