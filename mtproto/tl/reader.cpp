#include "mtproto/tl/reader.hpp"

#include <cstdio>

namespace mtproto::tl {

std::string hex_id(std::uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", id);
  return buf;
}

bool Reader::read_bool() {
  const std::size_t at = pos_;
  const std::uint32_t id = read_u32();
  if (id == kBoolTrueId) return true;
  if (id == kBoolFalseId) return false;
  throw TlError(TlError::Kind::unexpected_constructor, "expected Bool at offset " + std::to_string(at) +
                                                       ", got constructor 0x" + hex_id(id));
}

std::span<const std::uint8_t> Reader::read_bytes_view() {
  const std::size_t at = pos_;
  need(1, "bytes length");
  std::size_t len = data_[pos_];
  std::size_t header = 1;
  if (len == 254) {
    need(4, "bytes length");
    len = std::size_t{data_[pos_ + 1]} | std::size_t{data_[pos_ + 2]} << 8 |
          std::size_t{data_[pos_ + 3]} << 16;
    header = 4;
  } else if (len == 255) {
    throw TlError(TlError::Kind::invalid_value,
                "invalid bytes length prefix 0xff at offset " + std::to_string(at));
  }
  const std::size_t padded = (header + len + 3) & ~std::size_t{3};
  if (remaining() < padded) {
    throw TlError(TlError::Kind::end_of_data, "bytes of length " + std::to_string(len) + " at offset " +
                                              std::to_string(at) +
                                              " run past the end of the data (" +
                                              std::to_string(remaining()) + " bytes left)");
  }
  auto v = data_.subspan(pos_ + header, len);
  pos_ += padded;
  return v;
}

void Reader::expect_id(std::uint32_t id, const char* what) {
  const std::size_t at = pos_;
  const std::uint32_t got = read_u32();
  if (got != id) {
    throw TlError(TlError::Kind::unexpected_constructor,
                std::string("expected ") + what + " (0x" + hex_id(id) + ") at offset " +
                    std::to_string(at) + ", got 0x" + hex_id(got));
  }
}

std::size_t Reader::read_count(std::size_t min_element_size) {
  const std::size_t at = pos_;
  const std::int32_t count = read_i32();
  if (count < 0) {
    throw TlError(TlError::Kind::invalid_value, "negative vector count " + std::to_string(count) +
                                                " at offset " + std::to_string(at));
  }
  const std::size_t n = static_cast<std::size_t>(count);
  if (min_element_size == 0) min_element_size = 1;
  if (n > remaining() / min_element_size) {
    throw TlError(TlError::Kind::end_of_data, "vector count " + std::to_string(n) + " at offset " +
                                              std::to_string(at) + " needs more data than the " +
                                              std::to_string(remaining()) + " bytes left");
  }
  return n;
}

Reader Reader::nested_for_gzip(std::span<const std::uint8_t> inflated) const {
  Reader r(inflated, limits_);
  r.depth_ = depth_;
  r.inside_gzip_ = true;
  return r;
}

void Reader::fail_short(std::size_t n, const char* what) const {
  throw TlError(TlError::Kind::end_of_data, std::string("unexpected end of data reading ") + what +
                                            " at offset " + std::to_string(pos_) + ": need " +
                                            std::to_string(n) + " bytes, " +
                                            std::to_string(remaining()) + " left");
}

void Reader::fail_depth() const {
  throw TlError(TlError::Kind::limit_exceeded, "objects nested deeper than " +
                                               std::to_string(limits_.max_depth) +
                                               " levels at offset " + std::to_string(pos_));
}

}  // namespace mtproto::tl
