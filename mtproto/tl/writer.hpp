#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "mtproto/tl/types.hpp"

namespace mtproto::tl {

// Appends TL data to a growing byte buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }
  // Writes into the room of `buffer`, whose bytes are dropped and whose capacity is kept: a
  // kept large buffer spares a fresh one's page faults.
  explicit Writer(Bytes buffer) : buf_(std::move(buffer)) { buf_.clear(); }

  void write_u32(std::uint32_t v) { put(v); }
  void write_i32(std::int32_t v) { put(v); }
  void write_i64(std::int64_t v) { put(v); }
  void write_double(double v) { put(v); }
  void write_int128(const Int128& v) { put(v); }
  void write_int256(const Int256& v) { put(v); }
  void write_bool(bool v) { put(v ? kBoolTrueId : kBoolFalseId); }
  // TL bytes/string: length prefix, data, zero padding to 4 bytes. Throws
  // tl::TlError(unencodable) past the format's limit of 2^24 - 1 bytes.
  void write_bytes(std::span<const std::uint8_t> v);
  // TL bytes of `len` whose data the caller fills in: the prefix and the zero padding are
  // written, the room for the data is returned (zero-filled, valid until the next write).
  std::span<std::uint8_t> write_bytes_room(std::size_t len);
  void write_string(std::string_view v) {
    write_bytes({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
  // Appended without zero-filling the room first.
  void write_raw(std::span<const std::uint8_t> v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  // Overwrites 4 bytes written earlier (lengths known only after their contents).
  void patch_u32(std::size_t offset, std::uint32_t v) {
    std::memcpy(buf_.data() + offset, &v, sizeof v);
  }

  std::size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  std::uint8_t* grow(std::size_t n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  template <class T>
  void put(const T& v) {
    std::memcpy(grow(sizeof(T)), &v, sizeof(T));
  }

  Bytes buf_;
};

}  // namespace mtproto::tl
