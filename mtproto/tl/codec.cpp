#include "mtproto/tl/codec.hpp"

namespace mtproto::tl::c {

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
MTPROTO_TL_CODEC_OUT_OF_LINE(String)
MTPROTO_TL_CODEC_OUT_OF_LINE(Bytes)

#undef MTPROTO_TL_CODEC_OUT_OF_LINE

}  // namespace mtproto::tl::c
