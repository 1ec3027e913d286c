#include "mtproto/crypto/error.hpp"

#include <openssl/err.h>

namespace mtproto::crypto {

void throw_openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  throw CryptoError(CryptoErrorKind::library,
                    what + " failed" + (reason.empty() ? "" : ": " + reason));
}

}  // namespace mtproto::crypto
