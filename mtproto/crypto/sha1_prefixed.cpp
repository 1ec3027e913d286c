#include "mtproto/crypto/sha1_prefixed.hpp"

#include <string>

#include "mtproto/crypto/error.hpp"

namespace mtproto::crypto {

ByteView Sha1PrefixedBlock::data(std::size_t length, std::size_t max_padding) const {
  if (length > body.size()) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "hashed block: data of " + std::to_string(length) +
                          " bytes runs past the block of " + std::to_string(body.size()));
  }
  if (body.size() - length > max_padding) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "hashed block: " + std::to_string(body.size() - length) +
                          " padding bytes, at most " + std::to_string(max_padding) + " allowed");
  }
  ByteView result(body.data(), length);
  if (!constant_time_equal(sha1(result), hash)) {
    throw CryptoError(CryptoErrorKind::check_failed,
                      "hashed block: SHA1 of the data does not match");
  }
  return result;
}

}  // namespace mtproto::crypto
