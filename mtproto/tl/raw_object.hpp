#pragma once

#include <cstdint>
#include <utility>

#include "mtproto/tl/object.hpp"

namespace mtproto::tl {

// An already serialized boxed object (constructor id included), to be written as it
// is: for wrapping a request that exists only as bytes into invokeWithLayer and the
// like. It cannot be read; decoding always produces the real structs.
struct RawObject final : Function {
  // Throws tl::TlError(unencodable) when `boxed` is shorter than a constructor id.
  explicit RawObject(Bytes boxed);

  std::uint32_t constructor_id() const override;
  void write_bare(Writer& w) const override;
  void read_bare(Reader& r) override;

  Bytes boxed;
};

}  // namespace mtproto::tl
