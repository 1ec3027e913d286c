// Error type of the crypto layer. Every failure here (bad input, hostile data from a server,
// an OpenSSL failure) is thrown as CryptoError with a readable message and its kind.
#pragma once

#include <string>

#include "mtproto/base/error.hpp"

namespace mtproto::crypto {

enum class CryptoErrorKind {
  invalid_input,  // a value given to the operation that it cannot take (size, range, PEM text)
  check_failed,   // data from outside failed a check: decryption, a hash, unsafe DH values
  key_file,       // an RSA key file could not be read
  library,        // OpenSSL failed
};

class CryptoError : public KindedError<CryptoErrorKind> {
 public:
  using KindedError::KindedError;
};

// Throws CryptoError saying `what` failed, with OpenSSL's own reason appended. Clears OpenSSL's
// error queue so a later failure does not report a stale reason.
[[noreturn]] void throw_openssl_error(const std::string& what);

}  // namespace mtproto::crypto
