#include "mtproto/tl/raw_object.hpp"

#include <cstring>
#include <span>

namespace mtproto::tl {

RawObject::RawObject(Bytes bytes) : boxed(std::move(bytes)) {
  if (boxed.size() < 4) {
    throw TlError(TlError::Kind::unencodable, "a raw TL object needs at least a constructor id");
  }
}

std::uint32_t RawObject::constructor_id() const {
  std::uint32_t id;
  std::memcpy(&id, boxed.data(), sizeof id);
  return id;
}

void RawObject::write_bare(Writer& w) const {
  w.write_raw(std::span(boxed).subspan(4));
}

void RawObject::read_bare(Reader&) {
  throw TlError(TlError::Kind::invalid_value, "a raw TL object cannot be read");
}

}  // namespace mtproto::tl
