#pragma once

#include "mtproto/base/error.hpp"

namespace mtproto::tl {

enum class TlErrorKind {
  end_of_data,             // a field, length or count reaches past the end of the data
  unknown_constructor,     // a constructor id that no schema entry has
  unexpected_constructor,  // a known constructor where another type was required
  invalid_value,           // a value that cannot be right (negative count, bad length byte)
  limit_exceeded,          // nesting too deep, inflated data too large, nested gzip
  bad_gzip,                // gzip_packed data that does not inflate
  unencodable,             // writing: a value the wire format cannot hold
};

// A failure to read or write TL data. Decoding never crashes on bad input: every
// problem (short data, unknown constructor, oversized count, bad gzip) becomes one
// of these, with a message that says what was expected and where.
class TlError : public KindedError<TlErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::tl
