#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "mtproto/tl/error.hpp"
#include "mtproto/tl/types.hpp"

namespace mtproto::tl {

// Bounds that keep hostile input from exhausting the stack or the memory.
struct ReaderLimits {
  std::size_t max_depth = 100;                // nested objects and vectors
  std::size_t max_inflated_size = 32u << 20;  // output of one gzip_packed
};

// Reads TL data front to back from a byte span it does not own. Every read checks
// the bytes left first and throws tl::TlError instead of reading past the end; counts
// are checked against the bytes left before anything is allocated.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data, ReaderLimits limits = {})
      : data_(data), limits_(limits) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  // The bytes not read yet.
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
  const ReaderLimits& limits() const { return limits_; }

  std::uint32_t peek_u32() const {
    need(4, "constructor id");
    return load<std::uint32_t>(pos_);
  }
  [[gnu::always_inline]] std::uint32_t read_u32() { return take<std::uint32_t>("int"); }
  [[gnu::always_inline]] std::int32_t read_i32() { return take<std::int32_t>("int"); }
  [[gnu::always_inline]] std::int64_t read_i64() { return take<std::int64_t>("long"); }
  [[gnu::always_inline]] double read_double() { return take<double>("double"); }
  Int128 read_int128() { return take<Int128>("int128"); }
  Int256 read_int256() { return take<Int256>("int256"); }
  // A boxed Bool: boolTrue or boolFalse, anything else is an error.
  bool read_bool();

  // TL bytes/string: the length prefix, the data and the padding to 4 bytes.
  std::span<const std::uint8_t> read_bytes_view();
  Bytes read_bytes() {
    auto v = read_bytes_view();
    return Bytes(v.begin(), v.end());
  }
  std::string read_string() {
    auto v = read_bytes_view();
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }

  // `n` raw bytes, as a view into the data.
  std::span<const std::uint8_t> read_raw(std::size_t n) {
    need(n, "raw data");
    auto v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // Reads a constructor id and checks it; `what` names the expected thing in the error.
  void expect_id(std::uint32_t id, const char* what);

  // A vector element count: not negative, and no more elements than the bytes left
  // can hold when each takes at least `min_element_size` bytes.
  std::size_t read_count(std::size_t min_element_size);

  // Counts one level of nesting for as long as it lives; throws past max_depth.
  class DepthGuard {
   public:
    explicit DepthGuard(Reader& r) : r_(r) {
      if (++r_.depth_ > r_.limits_.max_depth) r_.fail_depth();
    }
    ~DepthGuard() { --r_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Reader& r_;
  };

  // A reader over inflated gzip_packed data, sharing this reader's limits and depth.
  Reader nested_for_gzip(std::span<const std::uint8_t> inflated) const;
  bool inside_gzip() const { return inside_gzip_; }

 private:
  // Always inlined: the generated code is built at -O1, where a call per field would cost
  // more than the bounds check and the load.
  [[gnu::always_inline]] void need(std::size_t n, const char* what) const {
    if (remaining() < n) [[unlikely]] fail_short(n, what);
  }
  template <class T>
  [[gnu::always_inline]] T load(std::size_t at) const {
    T v;
    std::memcpy(&v, data_.data() + at, sizeof(T));
    return v;
  }
  template <class T>
  [[gnu::always_inline]] T take(const char* what) {
    need(sizeof(T), what);
    T v = load<T>(pos_);
    pos_ += sizeof(T);
    return v;
  }
  [[noreturn]] void fail_short(std::size_t n, const char* what) const;
  [[noreturn]] void fail_depth() const;

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  ReaderLimits limits_;
  std::size_t depth_ = 0;
  bool inside_gzip_ = false;
};

// A constructor id as eight hex digits ("1cb5c415"), the form used in messages.
std::string hex_id(std::uint32_t id);

}  // namespace mtproto::tl
