// MTProto transport framings over TCP, without any I/O (so they can be checked byte by byte):
//   intermediate: the client first sends 0xeeeeeeee once; each packet is
//                 length (4 bytes, little-endian) + payload.
//   full:         each packet is length (4, counting the whole packet) + seqno (4, per
//                 direction, from 0) + payload + CRC32 of everything before it.
// Received frames are bounded in size and checked (CRC32 and seqno for full framing).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::transport {

using crypto::Bytes;
using crypto::ByteView;

enum class Framing { intermediate, full };

std::string_view to_string(Framing framing) noexcept;

inline constexpr std::uint32_t kIntermediateMarker = 0xeeeeeeee;
inline constexpr std::size_t kDefaultMaxPayload = 16 * 1024 * 1024;

// Frames outgoing payloads for one direction of a connection.
class FrameEncoder {
 public:
  explicit FrameEncoder(Framing framing) noexcept : framing_(framing) {}

  // What goes on the wire before and after a payload.
  struct Envelope {
    std::array<std::uint8_t, 8> head{};
    std::size_t head_size = 0;
    std::array<std::uint8_t, 4> tail{};
    std::size_t tail_size = 0;

    ByteView head_bytes() const noexcept { return ByteView(head.data(), head_size); }
    ByteView tail_bytes() const noexcept { return ByteView(tail.data(), tail_size); }
  };

  // Envelope of the next frame; counts it (full framing numbers frames).
  Envelope wrap(ByteView payload);

 private:
  Framing framing_;
  std::uint32_t seqno_ = 0;
};

// Finds frames in the bytes received so far for one direction of a connection.
class FrameDecoder {
 public:
  FrameDecoder(Framing framing, std::size_t max_payload) noexcept
      : framing_(framing), max_payload_(max_payload) {}

  // Once the length is in (4 bytes), frame_size, payload_offset and payload_size are set
  // whether or not the frame is complete.
  struct Result {
    bool complete = false;
    std::size_t bytes_needed = 0;    // when incomplete: total bytes the frame needs so far
    std::size_t frame_size = 0;      // bytes to consume
    std::size_t payload_offset = 0;  // where the payload starts (the size of the head)
    std::size_t payload_size = 0;
  };

  // Looks at the front of `received`. Throws TransportError(malformed_frame) on a length over
  // the limit, a CRC32 mismatch or an unexpected seqno; counts a complete frame.
  Result next(ByteView received);
  // The same checks for a frame whose layout next() gave and which was received in pieces:
  // its head (payload_offset bytes), payload and tail (the rest of frame_size). Counts it.
  void finish(ByteView head, ByteView payload, ByteView tail);

 private:
  Framing framing_;
  std::size_t max_payload_;
  std::uint32_t seqno_ = 0;
};

// A 4-byte payload holding a negative little-endian int32 is a transport error code from the
// server: throws TransportError(server_error) naming it. Other payloads pass.
void throw_if_transport_error(ByteView payload);

}  // namespace mtproto::transport
