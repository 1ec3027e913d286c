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
// Errors are StorageError. Problems of the bytes are of the invalid-data kind, with the
// texts "malformed data" (data ends inside a field, an authorization key not 256 bytes
// long) and "unsupported version" (a constructor id, vector id or Bool that is not the
// expected one). File problems are not_found or io and carry the errno as code().

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "mtproto/base/error.hpp"
#include "mtproto/storage/session.hpp"

namespace mtproto::storage {

enum class StorageErrorKind {
  invalid_data,  // the bytes are not a session record this program can read
  not_found,     // the file does not exist (a save never creates it)
  io,            // any other failure to examine, read or write the file
};

class StorageError : public KindedError<StorageErrorKind> {
 public:
  using KindedError::KindedError;
};

// The two messages of invalid data.
inline constexpr const char* kMalformedData = "malformed data";
inline constexpr const char* kUnsupportedVersion = "unsupported version";

// The bytes of the file for a consistent snapshot of `session`.
std::vector<std::uint8_t> serialize(const SessionData& data);
std::vector<std::uint8_t> serialize(const Session& session);

// Reads a session record front to back; the first fault found decides the error
// (StorageError of the invalid-data kind). Nothing of a record that fails is kept.
SessionData load_from_bytes(std::span<const std::uint8_t> bytes);

// Loads the session file at `path`. When it does not exist, creates it (mode 0600) with
// an empty session and returns that. A file that fails to load is left untouched.
Session load_or_create(const std::filesystem::path& path);

// As load_or_create, and whether the file was created by this call (false: it was there and
// has been loaded).
struct OpenedSession {
  Session session;
  bool created = false;
};
OpenedSession open_or_create(const std::filesystem::path& path);

// Replaces the contents of the existing file at `path` with the serialized session:
// written to a temporary file beside it, flushed to the device and swapped in, with the
// mode 0600 (owner only) whatever the file had before. Never creates the file: when it is
// missing the error is a StorageError of the not_found kind.
void save_to_file(const Session& session, const std::filesystem::path& path);

}  // namespace mtproto::storage
