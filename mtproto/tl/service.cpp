#include "mtproto/tl/service.hpp"

#include <string>

#include "mtproto/tl/error.hpp"
#include "mtproto/tl/gzip.hpp"

namespace mtproto::tl::mt {

namespace {
// msg_id, seqno and length of each message in a container.
constexpr std::size_t kContainerHeader = 16;
}  // namespace

std::vector<ContainerMessage> read_msg_container(Reader& r) {
  const std::size_t n = r.read_count(kContainerHeader);
  std::vector<ContainerMessage> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ContainerMessage m;
    m.msg_id = r.read_i64();
    m.seqno = r.read_i32();
    const std::size_t at = r.position();
    const std::int32_t len = r.read_i32();
    if (len < 4 || len % 4 != 0) {
      throw TlError(TlError::Kind::invalid_value, "container message length " + std::to_string(len) +
                                                  " at offset " + std::to_string(at) +
                                                  " is not a positive multiple of 4");
    }
    m.body = r.read_raw(static_cast<std::size_t>(len));
    if (Reader(m.body).peek_u32() == kMsgContainerId) {
      throw TlError(TlError::Kind::invalid_value, "msg_container nested in msg_container");
    }
    out.push_back(m);
  }
  return out;
}

void write_msg_container(Writer& w, std::span<const ContainerMessage> messages) {
  w.write_u32(kMsgContainerId);
  w.write_i32(static_cast<std::int32_t>(messages.size()));
  for (const ContainerMessage& m : messages) {
    w.write_i64(m.msg_id);
    w.write_i32(m.seqno);
    w.write_i32(static_cast<std::int32_t>(m.body.size()));
    w.write_raw(m.body);
  }
}

RpcResult read_rpc_result(Reader& r) {
  RpcResult out;
  out.req_msg_id = r.read_i64();
  out.result = r.read_raw(r.remaining());
  if (out.result.size() < 4) {
    throw TlError(TlError::Kind::end_of_data, "rpc_result without a result");
  }
  return out;
}

void write_rpc_result(Writer& w, std::int64_t req_msg_id, std::span<const std::uint8_t> result) {
  w.write_u32(kRpcResultId);
  w.write_i64(req_msg_id);
  w.write_raw(result);
}

void write_gzip_packed(Writer& w, std::span<const std::uint8_t> data) {
  w.write_u32(kGzipPackedId);
  w.write_bytes(gzip(data));
}

std::optional<Bytes> unpack_gzip(std::span<const std::uint8_t> data, const ReaderLimits& limits) {
  Reader r(data, limits);
  if (r.remaining() < 4 || r.peek_u32() != kGzipPackedId) return std::nullopt;
  r.read_u32();
  return gunzip(r.read_bytes_view(), limits.max_inflated_size);
}

}  // namespace mtproto::tl::mt
