// The media of a message as plain values: photo (with its largest stored size), document (MIME
// type, size, file name, video and audio facts), sticker (a document), contact, and the other
// kinds by name. Downloadable media carry their file location and where they came from, so
// that an expired file reference can be refreshed from the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/client/chat.hpp"
#include "mtproto/crypto/bytes.hpp"

namespace mtproto::client {

// Where a file lives: enough for upload.getFile.
struct FileLocation {
  enum class Kind { document, photo };
  Kind kind = Kind::document;
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  crypto::Bytes file_reference;
  std::string thumb_size;  // "" for a document itself; the size type of a photo
  std::int32_t dc_id = 0;

  // "InputDocumentFileLocation { id: 5, access_hash: 7, file_reference: [1, 2], thumb_size: \"\" }"
  std::string debug() const;
  bool operator==(const FileLocation&) const = default;
};

struct VideoInfo {
  double duration = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool round = false;
  bool supports_streaming = false;
  bool operator==(const VideoInfo&) const = default;
};

struct Document {
  bool empty = false;  // no file (documentEmpty): no MIME type, size 0
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  crypto::Bytes file_reference;
  std::int32_t dc_id = 0;
  std::optional<std::string> mime_type;
  std::int64_t size = 0;
  std::optional<std::string> file_name;
  std::optional<VideoInfo> video;
  std::optional<double> audio_duration;
  bool voice = false;
  bool animated = false;
  std::optional<std::string> sticker_emoji;  // set for stickers
  bool operator==(const Document&) const = default;
};

struct PhotoSize {
  std::string type;  // "s", "m", "x", "y", "w", ...
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t size = 0;  // bytes
  bool operator==(const PhotoSize&) const = default;
};

struct Photo {
  bool empty = false;
  std::int64_t id = 0;
  std::int64_t access_hash = 0;
  crypto::Bytes file_reference;
  std::int32_t dc_id = 0;
  std::optional<PhotoSize> largest;  // the largest stored size with a file
  bool operator==(const Photo&) const = default;
};

struct Contact {
  std::string phone_number, first_name, last_name, vcard;
  std::int64_t user_id = 0;
  bool operator==(const Contact&) const = default;
};

enum class MediaKind { photo, document, sticker, contact, other };

// The message a media item came from.
struct MediaOrigin {
  PeerRef chat;
  std::int32_t message_id = 0;
  bool operator==(const MediaOrigin&) const = default;
};

struct Media {
  MediaKind kind = MediaKind::other;
  std::optional<Photo> photo;        // kind photo
  std::optional<Document> document;  // kind document, and the sticker's document
  std::optional<Contact> contact;    // kind contact
  std::string other_kind;            // kind other: "poll", "geo", "geo_live", "dice", ...
  std::optional<MediaOrigin> origin;

  // The file to download; nothing for media without one (contact, poll, empty document).
  std::optional<FileLocation> file_location() const;
  // Declared size: the largest photo size, the document's size; 0 otherwise.
  std::int64_t size() const;
  bool operator==(const Media&) const = default;
};

}  // namespace mtproto::client
