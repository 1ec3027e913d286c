// Message identifiers of the client, for the unencrypted messages of key creation and for the
// encrypted session alike: unixtime * 2^32 plus a fraction of the second, as the server sees
// the time (the local clock plus the offset learnt from the server), strictly increasing and
// divisible by 4. Also reads server ids back as time, for the time corrections and for the
// window check of incoming ids.
#pragma once

#include <cstdint>
#include <functional>

namespace mtproto {

// Nanoseconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_ns();

// The time (ns since the epoch) that a message id stands for.
std::int64_t msg_id_time_ns(std::int64_t msg_id) noexcept;

class MessageIdClock {
 public:
  explicit MessageIdClock(Clock clock = system_clock_ns) : clock_(std::move(clock)) {}

  // The next client message id: divisible by 4 and greater than every id given before.
  std::int64_t next_id();

  // The server's time now, as far as we know it.
  std::int64_t server_now_ns() const { return clock_() + offset_ns_; }

  // Sets the offset so that the local clock agrees with the time of `server_msg_id`.
  void correct_from_server_id(std::int64_t server_msg_id);
  // Sets the offset directly (server time minus local time, e.g. from key creation).
  void set_offset_ns(std::int64_t offset_ns) { offset_ns_ = offset_ns; }
  std::int64_t offset_ns() const noexcept { return offset_ns_; }
  // How far the last id given lies ahead of the time now (0 when not ahead). After a
  // correction to an earlier time, ids that must keep growing would stay that far ahead.
  std::int64_t last_id_ahead_ns() const;
  // Forgets the ids given so far, for a new session.
  void restart() noexcept { last_id_ = 0; }

 private:
  Clock clock_;
  std::int64_t offset_ns_ = 0;
  std::int64_t last_id_ = 0;
};

}  // namespace mtproto
