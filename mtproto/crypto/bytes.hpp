// The base byte vocabulary under the crypto namespace, and comparison in constant time.
#pragma once

#include "mtproto/base/bytes.hpp"

namespace mtproto::crypto {

using mtproto::Bytes;
using mtproto::ByteView;
using mtproto::load_le32;
using mtproto::load_le64;
using mtproto::MutableByteView;
using mtproto::store_le32;
using mtproto::store_le64;

// Compares in time that depends only on the lengths, not on where the contents differ.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

}  // namespace mtproto::crypto
