#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mtproto/base/bytes.hpp"

namespace mtproto::tl {

// TL `bytes` (binary data); TL `string` is std::string (UTF-8 as sent, not checked).
using mtproto::Bytes;
// TL `int128` and `int256`, byte for byte as on the wire.
using Int128 = std::array<std::uint8_t, 16>;
using Int256 = std::array<std::uint8_t, 32>;

// Built-in constructors handled by the codec itself rather than by generated code.
inline constexpr std::uint32_t kVectorId = 0x1cb5c415;
inline constexpr std::uint32_t kBoolTrueId = 0x997275b5;
inline constexpr std::uint32_t kBoolFalseId = 0xbc799737;
inline constexpr std::uint32_t kTrueId = 0x3fedd339;
inline constexpr std::uint32_t kNullId = 0x56730bcc;
inline constexpr std::uint32_t kRpcResultId = 0xf35c6d01;
inline constexpr std::uint32_t kMsgContainerId = 0x73f1f8dc;
inline constexpr std::uint32_t kGzipPackedId = 0x3072cfa1;
inline constexpr std::uint32_t kMsgCopyId = 0xe06046b2;

}  // namespace mtproto::tl
