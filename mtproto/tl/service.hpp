#pragma once

// The built-in service constructors that carry other messages (msg_container,
// rpc_result, gzip_packed). Their contents are typed only by context (the request an
// rpc_result answers), so they are read as framing with views into the body rather
// than as generated objects.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mtproto/tl/reader.hpp"
#include "mtproto/tl/writer.hpp"

namespace mtproto::tl::mt {

// One message of a msg_container; `body` points into the container's bytes.
struct ContainerMessage {
  std::int64_t msg_id = 0;
  std::int32_t seqno = 0;
  std::span<const std::uint8_t> body;
};

// Reads the messages of a msg_container whose constructor id was already read. Each
// body length must be a multiple of 4 and lie within the data; a container inside a
// container is refused.
std::vector<ContainerMessage> read_msg_container(Reader& r);

// Writes a boxed msg_container of the given messages.
void write_msg_container(Writer& w, std::span<const ContainerMessage> messages);

// rpc_result: the id of the answered request and the raw result, which runs to the
// end of the message body.
struct RpcResult {
  std::int64_t req_msg_id = 0;
  std::span<const std::uint8_t> result;
};

// Reads an rpc_result whose constructor id was already read.
RpcResult read_rpc_result(Reader& r);

// Writes a boxed rpc_result around an already serialized result.
void write_rpc_result(Writer& w, std::int64_t req_msg_id, std::span<const std::uint8_t> result);

// Writes a boxed gzip_packed holding `data` compressed.
void write_gzip_packed(Writer& w, std::span<const std::uint8_t> data);

// The inflated contents when `data` is a boxed gzip_packed (bounded by `limits`),
// nothing when it is not packed.
std::optional<Bytes> unpack_gzip(std::span<const std::uint8_t> data,
                                 const ReaderLimits& limits = {});

}  // namespace mtproto::tl::mt
