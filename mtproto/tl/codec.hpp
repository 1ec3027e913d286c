#pragma once

// Value codecs: how each TL field type is read and written. Generated code names a
// codec per field (c::Int, c::Vector<c::Boxed<api::User>>, ...); only the few
// distinct vector codecs become template instances, which keeps the build lean.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/tl/gzip.hpp"
#include "mtproto/tl/object.hpp"

namespace mtproto::tl::c {

struct Int {
  using value_type = std::int32_t;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) { return r.read_i32(); }
  static void write(Writer& w, value_type v) { w.write_i32(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Long {
  using value_type = std::int64_t;
  static constexpr std::size_t min_size = 8;
  static value_type read(Reader& r) { return r.read_i64(); }
  static void write(Writer& w, value_type v) { w.write_i64(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Double {
  using value_type = double;
  static constexpr std::size_t min_size = 8;
  static value_type read(Reader& r) { return r.read_double(); }
  static void write(Writer& w, value_type v) { w.write_double(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Int128 {
  using value_type = tl::Int128;
  static constexpr std::size_t min_size = 16;
  static value_type read(Reader& r) { return r.read_int128(); }
  static void write(Writer& w, const value_type& v) { w.write_int128(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Int256 {
  using value_type = tl::Int256;
  static constexpr std::size_t min_size = 32;
  static value_type read(Reader& r) { return r.read_int256(); }
  static void write(Writer& w, const value_type& v) { w.write_int256(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Bool {
  using value_type = bool;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, value_type v) { w.write_bool(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct String {
  using value_type = std::string;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const value_type& v) { w.write_string(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};
struct Bytes {
  using value_type = tl::Bytes;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) { return r.read_bytes(); }
  static void write(Writer& w, const value_type& v) { w.write_bytes(v); }
  // Out of line: generated code calls these, which keeps it small.
  static void get(Reader& r, value_type& v);
  static void get(Reader& r, std::optional<value_type>& v);
  static void put(Writer& w, const value_type& v);
};

// A boxed object of type T (Object: any constructor or function).
template <class T>
struct Boxed {
  using value_type = Ptr<T>;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) { return read_boxed<T>(r); }
  static void write(Writer& w, const value_type& v) { write_object(w, v.get(), 0); }
  static void get(Reader& r, value_type& v) { v = read_boxed<T>(r); }
};

// A bare object stored by value (`vector<future_salt>` in the service schema).
template <class T>
struct Bare {
  using value_type = T;
  static constexpr std::size_t min_size = T::MIN_SIZE > 0 ? T::MIN_SIZE : 1;
  static value_type read(Reader& r) {
    T v;
    v.read_bare(r);
    return v;
  }
  static void write(Writer& w, const value_type& v) { v.write_bare(w); }
};

// Elements without the vector constructor id (TL `vector<t>` as opposed to `Vector<t>`).
template <class C>
struct BareVector {
  using value_type = std::vector<typename C::value_type>;
  static constexpr std::size_t min_size = 4;
  static value_type read(Reader& r) {
    Reader::DepthGuard guard(r);
    const std::size_t n = r.read_count(C::min_size);
    value_type v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) v.push_back(C::read(r));
    return v;
  }
  static void write(Writer& w, const value_type& v) {
    if (v.size() > 0x7fffffff) {
      throw TlError(TlError::Kind::unencodable, "vector too long to write");
    }
    w.write_i32(static_cast<std::int32_t>(v.size()));
    for (const auto& e : v) C::write(w, e);
  }
  static void get(Reader& r, value_type& v) { v = read(r); }
  static void get(Reader& r, std::optional<value_type>& v) { v = read(r); }
  static void put(Writer& w, const value_type& v) { write(w, v); }
};

template <class C>
struct Vector {
  using value_type = std::vector<typename C::value_type>;
  static constexpr std::size_t min_size = 8;
  static value_type read(Reader& r) {
    r.expect_id(kVectorId, "vector");
    return BareVector<C>::read(r);
  }
  static void write(Writer& w, const value_type& v) {
    w.write_u32(kVectorId);
    BareVector<C>::write(w, v);
  }
  static void get(Reader& r, value_type& v) { v = read(r); }
  static void get(Reader& r, std::optional<value_type>& v) { v = read(r); }
  static void put(Writer& w, const value_type& v) { write(w, v); }
};

// For a flag bit shared by several fields: when another field set the bit, an unset
// value is written as its empty form so that the data stays readable.
template <class C>
void put_or_empty(Writer& w, const std::optional<typename C::value_type>& v) {
  if (v) {
    C::put(w, *v);
  } else {
    C::put(w, typename C::value_type{});
  }
}

}  // namespace mtproto::tl::c

namespace mtproto::tl {

// Reads the result of function F from the body of an rpc_result (after req_msg_id),
// inflating a gzip_packed result first.
template <class F>
typename F::Result read_result(Reader& r) {
  using C = typename F::ResultCodec;
  if (r.remaining() >= 4 && r.peek_u32() == kGzipPackedId && !r.inside_gzip()) {
    r.read_u32();
    const Bytes inflated = gunzip(r.read_bytes_view(), r.limits().max_inflated_size);
    Reader inner = r.nested_for_gzip(inflated);
    return C::read(inner);
  }
  return C::read(r);
}

template <class F>
typename F::Result read_result(std::span<const std::uint8_t> data, ReaderLimits limits = {}) {
  Reader r(data, limits);
  return read_result<F>(r);
}

}  // namespace mtproto::tl
