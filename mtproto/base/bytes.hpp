// Byte buffers and little-endian integers: the vocabulary every layer of the library shares.
// MTProto's int and long are little-endian on the wire; so is every machine this builds for,
// which lets the TL codec copy integers as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace mtproto {

static_assert(std::endian::native == std::endian::little,
              "the library copies MTProto's little-endian integers as they are");

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Bytes handed on in the buffer they were received in: `buffer` from `offset` on. A large
// answer keeps its packet's buffer, the headers before it skipped rather than copied away.
struct ReceivedBytes {
  Bytes buffer;
  std::size_t offset = 0;

  ByteView view() const noexcept { return ByteView(buffer).subspan(offset); }
};

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_le32(std::uint8_t* p, std::uint32_t value) noexcept {
  std::memcpy(p, &value, sizeof value);
}

inline void store_le64(std::uint8_t* p, std::uint64_t value) noexcept {
  std::memcpy(p, &value, sizeof value);
}

}  // namespace mtproto
