// Blocks of the form SHA1(data) + data + padding, which MTProto uses while creating an
// authorization key: the server's encrypted_answer, the client's client_DH_inner_data, and the
// old RSA scheme. The data length is known only once the caller has parsed the TL object at the
// front of the body, so the hash is checked through data(length, ...).
#pragma once

#include <cstddef>

#include "mtproto/crypto/bytes.hpp"
#include "mtproto/crypto/hash.hpp"

namespace mtproto::crypto {

struct Sha1PrefixedBlock {
  Sha1Digest hash{};
  Bytes body;  // data followed by padding

  // The first `length` bytes of the body, after checking that their SHA1 is `hash` and that at
  // most `max_padding` bytes follow them. Throws CryptoError otherwise.
  ByteView data(std::size_t length, std::size_t max_padding) const;
};

}  // namespace mtproto::crypto
