/*
 * Gives the value codecs their out-of-line entry points, which move one field between a Reader or
 * Writer and its place in an object. The fixed-size codecs share a macro body built on their
 * inline read() and write(), while String and Bytes fill the field from a view of the reader's
 * data.
 */
#include "mtproto/tl/codec.hpp"

namespace mtproto::tl::c {

// The optional overload leaves the field engaged, so it must be called only when the value is
// present in the data.
#define MTPROTO_TL_CODEC_OUT_OF_LINE(C)                  \
  void C::get(Reader& r, value_type& v) {                \
    v = read(r);                                         \
  }                                                      \
  void C::get(Reader& r, std::optional<value_type>& v) { \
    v = read(r);                                         \
  }                                                      \
  void C::put(Writer& w, const value_type& v) {          \
    write(w, v);                                         \
  }

MTPROTO_TL_CODEC_OUT_OF_LINE(Int)
MTPROTO_TL_CODEC_OUT_OF_LINE(Long)
MTPROTO_TL_CODEC_OUT_OF_LINE(Double)
MTPROTO_TL_CODEC_OUT_OF_LINE(Int128)
MTPROTO_TL_CODEC_OUT_OF_LINE(Int256)
MTPROTO_TL_CODEC_OUT_OF_LINE(Bool)

#undef MTPROTO_TL_CODEC_OUT_OF_LINE

// Strings and bytes are copied from the data into the field at once, without a temporary.
void String::get(Reader& r, value_type& v) {
  const auto data = r.read_bytes_view();
  v.assign(reinterpret_cast<const char*>(data.data()), data.size());
}
void String::get(Reader& r, std::optional<value_type>& v) {
  const auto data = r.read_bytes_view();
  // Replaces any earlier value; an empty string still leaves the optional engaged, which keeps it
  // distinct from an absent field.
  v.emplace(reinterpret_cast<const char*>(data.data()), data.size());
}
void String::put(Writer& w, const value_type& v) {
  write(w, v);
}
void Bytes::get(Reader& r, value_type& v) {
  const auto data = r.read_bytes_view();
  v.assign(data.begin(), data.end());
}
void Bytes::get(Reader& r, std::optional<value_type>& v) {
  const auto data = r.read_bytes_view();
  v.emplace(data.begin(), data.end());
}
void Bytes::put(Writer& w, const value_type& v) {
  write(w, v);
}

}  // namespace mtproto::tl::c
