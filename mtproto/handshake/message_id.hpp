// MTProto message identifiers: about unixtime * 2^32 (the low half is the fraction of the
// second), strictly increasing per sender, and with a fixed remainder modulo 4: 0 for client
// messages, 1 for server responses, 3 for other server messages.
#pragma once

#include <chrono>
#include <cstdint>

namespace mtproto::handshake {

class MessageIdGenerator {
 public:
  enum class Kind : std::uint32_t { client = 0, server_response = 1, server_notice = 3 };

  explicit MessageIdGenerator(Kind kind = Kind::client) noexcept : kind_(kind) {}

  // The next id for the current time plus `time_offset` (server time minus local time).
  std::int64_t next(std::chrono::seconds time_offset = std::chrono::seconds(0));
  // The same for a given wall-clock time (tests).
  std::int64_t next_at(std::chrono::system_clock::time_point now);

 private:
  Kind kind_;
  std::int64_t last_ = 0;
};

}  // namespace mtproto::handshake
