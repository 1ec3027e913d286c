// The data centre's clock and message ids, written from the protocol pages rather than taken
// from the client library: a message id is about unixtime * 2^32 (the low half is the fraction
// of the second), ids of one sender grow strictly, and a server's ids are 1 modulo 4 for
// answers and 3 modulo 4 for other messages.
#pragma once

#include <chrono>
#include <cstdint>

namespace fake_dc {

class ServerClock {
 public:
  // The server's time now, `skew` away from the local clock.
  static std::chrono::nanoseconds now(std::chrono::seconds skew);
  // The time a message id stands for.
  static std::chrono::nanoseconds time_of(std::int64_t msg_id);

  // The next id of a server message: for an answer (`response`) or anything else.
  std::int64_t next_id(std::chrono::seconds skew, bool response);

 private:
  std::int64_t last_ = 0;
};

}  // namespace fake_dc
