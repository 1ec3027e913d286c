// Error type of authorization key creation: the server's answer broke a rule of the protocol
// (a nonce that does not match, unsafe Diffie-Hellman values, a wrong hash), or the server
// refused or did not answer. Transport failures stay TransportError.
#pragma once

#include "mtproto/base/error.hpp"

namespace mtproto::handshake {

enum class HandshakeErrorKind {
  protocol_violation,  // an answer that breaks a rule of key creation
  refused,             // the server refused, offers no key we trust, or kept asking to retry
  timeout,             // the exchange did not finish in time
  misuse,              // the handshake object was used out of order
};

class HandshakeError : public KindedError<HandshakeErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::handshake
