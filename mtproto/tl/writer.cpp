#include "mtproto/tl/writer.hpp"

#include <algorithm>
#include <string>

#include "mtproto/tl/error.hpp"

namespace mtproto::tl {

void Writer::write_bytes(std::span<const std::uint8_t> v) {
  const std::size_t len = v.size();
  if (len > 0xffffff) {
    throw TlError(TlError::Kind::unencodable,
                "cannot write " + std::to_string(len) + " bytes as TL bytes (limit 16777215)");
  }
  const std::size_t header = len <= 253 ? 1 : 4;
  const std::size_t padded = (header + len + 3) & ~std::size_t{3};
  std::uint8_t head[4];
  if (header == 1) {
    head[0] = static_cast<std::uint8_t>(len);
  } else {
    head[0] = 254;
    head[1] = static_cast<std::uint8_t>(len);
    head[2] = static_cast<std::uint8_t>(len >> 8);
    head[3] = static_cast<std::uint8_t>(len >> 16);
  }
  // Room for everything at once, then the data copied in without a zero-fill first.
  if (buf_.capacity() - buf_.size() < padded)
    buf_.reserve(std::max(buf_.size() + padded, 2 * buf_.capacity()));
  buf_.insert(buf_.end(), head, head + header);
  buf_.insert(buf_.end(), v.begin(), v.end());
  buf_.insert(buf_.end(), padded - header - len, std::uint8_t{0});
}

}  // namespace mtproto::tl
