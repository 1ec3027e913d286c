// Byte buffer vocabulary shared by the crypto and transport layers, and the few byte helpers
// that protocol code needs everywhere: constant-time comparison and little-endian integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mtproto::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Compares in time that depends only on the lengths, not on where the contents differ.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Little-endian integer access, the byte order of MTProto's int and long.
std::uint32_t load_le32(const std::uint8_t* p) noexcept;
std::uint64_t load_le64(const std::uint8_t* p) noexcept;
void store_le32(std::uint8_t* p, std::uint32_t value) noexcept;
void store_le64(std::uint8_t* p, std::uint64_t value) noexcept;

}  // namespace mtproto::crypto
