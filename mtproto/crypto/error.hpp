// Error type of the crypto layer. Every failure here (bad input, hostile data from a server,
// an OpenSSL failure) is thrown as CryptoError with a readable message.
#pragma once

#include <string>

#include "mtproto/base/error.hpp"

namespace mtproto::crypto {

class CryptoError : public Error {
 public:
  using Error::Error;
};

// Throws CryptoError saying `what` failed, with OpenSSL's own reason appended. Clears OpenSSL's
// error queue so a later failure does not report a stale reason.
[[noreturn]] void throw_openssl_error(const std::string& what);

}  // namespace mtproto::crypto
