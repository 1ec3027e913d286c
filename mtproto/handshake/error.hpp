// Error type of authorization key creation: the server's answer broke a rule of the protocol
// (a nonce that does not match, an unknown RSA key, unsafe Diffie-Hellman values, a wrong
// hash), or the server refused or did not answer. Transport failures stay TransportError.
#pragma once

#include "mtproto/base/error.hpp"

namespace mtproto::handshake {

class HandshakeError : public Error {
 public:
  using Error::Error;
};

}  // namespace mtproto::handshake
