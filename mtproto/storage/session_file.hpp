#pragma once

// The session file: one TL-encoded session record.
//
//   session#a73eb8ce flags:# dcs:Vector<dc> user:flags.0?user update_state:flags.1?state
//   dc#756d16b6 flags:# id:int ipv4:flags.0?int ipv6:flags.1?int128 port:int
//              auth_key:flags.2?bytes
//   user#672f428d user_id:long dc_id:int bot:Bool
//   state#d0cadcc1 pts:int qts:int date:int seq:int channels:Vector<channel>
//   channel#c2b0f8cd channel_id:long pts:int
//
// Every record carries its constructor id (also the vector elements). An empty session
// is the 16 bytes CE B8 3E A7 00 00 00 00 15 C4 B5 1C 00 00 00 00. Bytes after the
// session record are ignored.
//
// Errors are std::system_error. Problems of the bytes use the session error category
// (the invalid-data kind), with the texts "malformed data" (data ends inside a field,
// an authorization key not 256 bytes long) and "unsupported version" (a constructor id,
// vector id or Bool that is not the expected one). File problems carry the errno.

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "mtproto/storage/session.hpp"

namespace mtproto::storage {

enum class SessionErrc {
  malformed_data = 1,
  unsupported_version = 2,
};

const std::error_category& session_category() noexcept;
std::error_code make_error_code(SessionErrc e) noexcept;

// The bytes of the file for a consistent snapshot of `session`.
std::vector<std::uint8_t> serialize(const SessionData& data);
std::vector<std::uint8_t> serialize(const Session& session);

// Reads a session record; throws std::system_error with a SessionErrc. Nothing of a
// record that fails is kept.
SessionData load_from_bytes(std::span<const std::uint8_t> bytes);

// Loads the session file at `path`. When it does not exist, creates it (mode 0600) with
// an empty session and returns that. A file that fails to load is left untouched.
Session load_or_create(const std::filesystem::path& path);

// Replaces the contents of the existing file at `path` with the serialized session:
// written to a temporary file beside it, flushed to the device and swapped in, keeping
// the file's permission bits. Never creates the file: when it is missing the error is
// a not-found std::system_error (ENOENT).
void save_to_file(const Session& session, const std::filesystem::path& path);

}  // namespace mtproto::storage

template <>
struct std::is_error_code_enum<mtproto::storage::SessionErrc> : std::true_type {};
