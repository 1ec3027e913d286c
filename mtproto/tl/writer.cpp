#include "mtproto/tl/writer.hpp"

#include <string>

#include "mtproto/tl/error.hpp"

namespace mtproto::tl {

void Writer::write_bytes(std::span<const std::uint8_t> v) {
  const std::size_t len = v.size();
  if (len > 0xffffff) {
    throw Error(Error::Kind::unencodable,
                "cannot write " + std::to_string(len) + " bytes as TL bytes (limit 16777215)");
  }
  const std::size_t header = len <= 253 ? 1 : 4;
  const std::size_t padded = (header + len + 3) & ~std::size_t{3};
  std::uint8_t* out = grow(padded);
  if (header == 1) {
    out[0] = static_cast<std::uint8_t>(len);
  } else {
    out[0] = 254;
    out[1] = static_cast<std::uint8_t>(len);
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len >> 16);
  }
  if (len != 0) std::memcpy(out + header, v.data(), len);
  std::memset(out + header + len, 0, padded - header - len);
}

}  // namespace mtproto::tl
