// SHA-1 and SHA-256 digests, of one buffer or of several buffers taken as one concatenated
// message (MTProto hashes concatenations everywhere: nonces, key slices, padded plaintexts).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(ByteView data);
Sha1Digest sha1(std::initializer_list<ByteView> parts);

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::initializer_list<ByteView> parts);

}  // namespace mtproto::crypto
