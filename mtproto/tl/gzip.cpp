/*
 * Inflates and compresses whole buffers in memory with zlib, turning its failures into TlError.
 * Inflating grows the output step by step under a hard limit, while compressing reserves the worst
 * case and runs once. Each path that leaves after a stream was started ends that stream first,
 * since nothing else releases it.
 */
#include "mtproto/tl/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "mtproto/tl/error.hpp"

namespace mtproto::tl {

namespace {

// zlib counts in uInt; feed it in slices that fit.
constexpr std::size_t kSlice = 1u << 30;

// zlib leaves msg null for some failures, so the numeric code stands in.
std::string zlib_text(const z_stream& z, int rc) {
  return z.msg != nullptr ? std::string(z.msg) : "zlib error " + std::to_string(rc);
}

}  // namespace

Bytes gunzip(std::span<const std::uint8_t> data, std::size_t max_size) {
  z_stream z{};
  // 15 + 32: accept the gzip and the zlib header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    throw TlError(TlError::Kind::bad_gzip, "cannot start inflating gzip_packed data");
  }
  // One byte of room beyond the limit tells "exactly max_size" from "more".
  const std::size_t cap = max_size + 1;
  Bytes out;
  // Starts at four times the input, but at least 256 bytes and never above cap: 1000 bytes with a
  // max_size of 2000 start at 2001.
  out.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 256), cap));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(std::min(data.size(), kSlice));
  std::size_t produced = 0;
  int rc = Z_OK;
  while (true) {
    if (produced > max_size) {
      inflateEnd(&z);
      throw TlError(TlError::Kind::limit_exceeded,
                  "gzip_packed data inflates to more than " + std::to_string(max_size) + " bytes");
    }
    // produced is at most max_size here, so a full buffer is still shorter than cap and doubling
    // it makes room.
    if (produced == out.size()) out.resize(std::min(out.size() * 2, cap));
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(std::min(out.size() - produced, kSlice));
    const uInt before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END && produced <= max_size) break;
    if (rc == Z_STREAM_END) continue;  // reported as too large above
    // There was room for output, so no progress with no input left means the data was cut short.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      throw TlError(TlError::Kind::bad_gzip, "gzip_packed data ends before its end marker");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // Taken before inflateEnd(), while the stream is still intact.
      const std::string text = zlib_text(z, rc);
      inflateEnd(&z);
      throw TlError(TlError::Kind::bad_gzip, "gzip_packed data does not inflate: " + text);
    }
  }
  inflateEnd(&z);
  out.resize(produced);
  return out;
}

Bytes gzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  // 15 + 16: gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw TlError(TlError::Kind::bad_gzip, "cannot start compressing");
  }
  if (data.size() > kSlice) {
    deflateEnd(&z);
    throw TlError(TlError::Kind::unencodable, "data too large to compress");
  }
  // deflateBound() is an upper bound for the compressed size, so a single deflate() with Z_FINISH
  // must reach the end of the stream.
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw TlError(TlError::Kind::bad_gzip, "compression failed");
  out.resize(z.total_out);
  return out;
}

}  // namespace mtproto::tl
