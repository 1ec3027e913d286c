#include "mtproto/transport/framing.hpp"

#include <zlib.h>

#include <stdexcept>
#include <string>

#include "mtproto/transport/error.hpp"

namespace mtproto::transport {
namespace {

using crypto::load_le32;
using crypto::store_le32;

constexpr std::size_t kFullOverhead = 12;  // length + seqno + CRC32

// zlib's crc32() restarts when given a null pointer (as an empty span may hold), so empty
// pieces are skipped. Lengths fit uInt: frames are bounded far below 4 GiB.
uLong crc32_update(uLong crc, ByteView data) {
  return data.empty() ? crc : crc32(crc, data.data(), static_cast<uInt>(data.size()));
}

TransportError malformed(const std::string& message) {
  return TransportError(TransportError::Kind::malformed_frame, message);
}

std::string describe(std::int32_t code) {
  switch (code) {
    case -404:
      return " (auth key not found, or a malformed request)";
    case -429:
      return " (transport flood)";
    case -444:
      return " (invalid data centre)";
    case -403:
      return " (forbidden)";
    default:
      return "";
  }
}

}  // namespace

std::string_view to_string(Framing framing) noexcept {
  return framing == Framing::intermediate ? "intermediate" : "full";
}

FrameEncoder::Envelope FrameEncoder::wrap(ByteView payload) {
  Envelope envelope;
  if (framing_ == Framing::intermediate) {
    store_le32(envelope.head.data(), static_cast<std::uint32_t>(payload.size()));
    envelope.head_size = 4;
    return envelope;
  }
  store_le32(envelope.head.data(), static_cast<std::uint32_t>(payload.size() + kFullOverhead));
  store_le32(envelope.head.data() + 4, seqno_++);
  envelope.head_size = 8;
  uLong crc = crc32_update(crc32(0L, Z_NULL, 0), envelope.head_bytes());
  crc = crc32_update(crc, payload);
  store_le32(envelope.tail.data(), static_cast<std::uint32_t>(crc));
  envelope.tail_size = 4;
  return envelope;
}

FrameDecoder::Result FrameDecoder::next(ByteView received) {
  Result result;
  if (received.size() < 4) {
    result.bytes_needed = 4;
    return result;
  }
  const std::uint32_t length = load_le32(received.data());
  if (framing_ == Framing::intermediate) {
    if (length > max_payload_) {
      throw malformed("frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                      std::to_string(max_payload_));
    }
    result.frame_size = 4 + static_cast<std::size_t>(length);
    result.payload_offset = 4;
    result.payload_size = length;
  } else {
    if (length < kFullOverhead) {
      throw malformed("frame length " + std::to_string(length) + " is below 12 bytes");
    }
    if (length - kFullOverhead > max_payload_) {
      throw malformed("frame of " + std::to_string(length - kFullOverhead) +
                      " bytes exceeds the limit of " + std::to_string(max_payload_));
    }
    result.frame_size = length;
    result.payload_offset = 8;
    result.payload_size = length - kFullOverhead;
  }
  if (received.size() < result.frame_size) {
    result.bytes_needed = result.frame_size;
    return result;
  }
  const std::size_t payload_end = result.payload_offset + result.payload_size;
  finish(received.first(result.payload_offset),
         received.subspan(result.payload_offset, result.payload_size),
         received.subspan(payload_end, result.frame_size - payload_end));
  result.complete = true;
  return result;
}

void FrameDecoder::finish(ByteView head, ByteView payload, ByteView tail) {
  if (framing_ != Framing::full) return;
  if (head.size() != 8 || tail.size() != 4) {
    throw std::invalid_argument("FrameDecoder::finish: not the head and tail of a full frame");
  }
  uLong crc = crc32_update(crc32(0L, Z_NULL, 0), head);
  crc = crc32_update(crc, payload);
  if (static_cast<std::uint32_t>(crc) != load_le32(tail.data())) {
    throw malformed("frame failed its CRC32 check");
  }
  const std::uint32_t seqno = load_le32(head.data() + 4);
  if (seqno != seqno_) {
    throw malformed("frame has sequence number " + std::to_string(seqno) + ", expected " +
                    std::to_string(seqno_));
  }
  ++seqno_;
}

void throw_if_transport_error(ByteView payload) {
  if (payload.size() != 4) return;
  const auto value = static_cast<std::int32_t>(load_le32(payload.data()));
  if (value >= 0) return;
  throw TransportError(TransportError::Kind::server_error,
                       "server sent transport error " + std::to_string(value) + describe(value),
                       value);
}

}  // namespace mtproto::transport
