#include "mtproto/tl/writer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "mtproto/tl/error.hpp"

namespace mtproto::tl {

namespace {

// How TL bytes of `len` are laid out: the length prefix (one byte up to 253, else 254 and three
// bytes of length), then the data, then zero bytes up to a multiple of four.
struct BytesLayout {
  std::uint8_t head[4];
  std::size_t header;
  std::size_t padded;  // the whole field
};

BytesLayout bytes_layout(std::size_t len) {
  if (len > 0xffffff) {
    throw TlError(TlError::Kind::unencodable,
                  "cannot write " + std::to_string(len) + " bytes as TL bytes (limit 16777215)");
  }
  BytesLayout layout{};
  layout.header = len <= 253 ? 1 : 4;
  layout.padded = (layout.header + len + 3) & ~std::size_t{3};
  if (layout.header == 1) {
    layout.head[0] = static_cast<std::uint8_t>(len);
  } else {
    layout.head[0] = 254;
    layout.head[1] = static_cast<std::uint8_t>(len);
    layout.head[2] = static_cast<std::uint8_t>(len >> 8);
    layout.head[3] = static_cast<std::uint8_t>(len >> 16);
  }
  return layout;
}

}  // namespace

void Writer::write_bytes(std::span<const std::uint8_t> v) {
  const std::size_t len = v.size();
  const BytesLayout layout = bytes_layout(len);
  // Room for everything at once, then the data copied in without a zero-fill first.
  if (buf_.capacity() - buf_.size() < layout.padded)
    buf_.reserve(std::max(buf_.size() + layout.padded, 2 * buf_.capacity()));
  buf_.insert(buf_.end(), layout.head, layout.head + layout.header);
  buf_.insert(buf_.end(), v.begin(), v.end());
  buf_.insert(buf_.end(), layout.padded - layout.header - len, std::uint8_t{0});
}

std::span<std::uint8_t> Writer::write_bytes_room(std::size_t len) {
  const BytesLayout layout = bytes_layout(len);
  std::uint8_t* field = grow(layout.padded);
  std::memcpy(field, layout.head, layout.header);
  return {field + layout.header, len};
}

}  // namespace mtproto::tl
