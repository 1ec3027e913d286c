#pragma once

// The session object: what the client needs to talk to Telegram again without a new
// sign-in (authorization keys per data centre, the signed-in account, the update
// counters). One per run, shared by every user of the client and guarded by a lock;
// every accessor copies under it. The file format and file operations are in
// session_file.hpp.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace mtproto::storage {

using AuthKeyBytes = std::array<std::uint8_t, 256>;

// A data centre the client holds an address and, normally, an authorization key for.
// Entries written by the client have exactly one of the two addresses.
struct DcEntry {
  std::int32_t id = 0;
  std::optional<std::array<std::uint8_t, 4>> ipv4;   // network order: 149.154.167.51 -> {149, ...}
  std::optional<std::array<std::uint8_t, 16>> ipv6;  // network order
  std::int32_t port = 0;
  std::optional<AuthKeyBytes> auth_key;

  bool operator==(const DcEntry&) const = default;
};

// The signed-in account.
struct UserRecord {
  std::int64_t user_id = 0;
  std::int32_t dc_id = 0;  // home data centre
  bool bot = false;

  bool operator==(const UserRecord&) const = default;
};

struct ChannelState {
  std::int64_t channel_id = 0;
  std::int32_t pts = 0;

  bool operator==(const ChannelState&) const = default;
};

// The account's update counters.
struct UpdateState {
  std::int32_t pts = 0;
  std::int32_t qts = 0;
  std::int32_t date = 0;
  std::int32_t seq = 0;
  std::vector<ChannelState> channels;

  bool operator==(const UpdateState&) const = default;
};

// The plain contents of a session, as a value (a snapshot, or what a file holds).
struct SessionData {
  std::vector<DcEntry> dcs;  // in list order
  std::optional<UserRecord> user;
  std::optional<UpdateState> update_state;

  bool operator==(const SessionData&) const = default;
};

class Session {
 public:
  Session() = default;
  explicit Session(SessionData data) : data_(std::move(data)) {}
  // Copies and moves take the other session's contents under its lock.
  Session(const Session& other) : data_(other.snapshot()) {}
  Session(Session&& other) : data_(other.take()) {}
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;

  // A consistent copy of everything.
  SessionData snapshot() const;

  std::vector<DcEntry> dcs() const;
  // Removes the first entry with the same id, if any, and appends `entry`.
  void add_dc(DcEntry entry);
  // The key of the first entry with this id that has one.
  std::optional<AuthKeyBytes> auth_key(std::int32_t dc_id) const;

  std::optional<UserRecord> user() const;
  void set_user(UserRecord user);

  std::optional<UpdateState> update_state() const;
  void set_update_state(UpdateState state);

 private:
  SessionData take();

  mutable std::mutex mutex_;
  SessionData data_;
};

}  // namespace mtproto::storage
