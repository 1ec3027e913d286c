#include "mtproto/client/convert.hpp"

#include <algorithm>

namespace mtproto::client {

namespace api = tl::api;

tl::Ptr<api::InputFileLocation> input_location(const FileLocation& location) {
  if (location.kind == FileLocation::Kind::photo) {
    auto input = tl::make<api::inputPhotoFileLocation>();
    input->id = location.id;
    input->access_hash = location.access_hash;
    input->file_reference = location.file_reference;
    input->thumb_size = location.thumb_size;
    return input;
  }
  auto input = tl::make<api::inputDocumentFileLocation>();
  input->id = location.id;
  input->access_hash = location.access_hash;
  input->file_reference = location.file_reference;
  input->thumb_size = location.thumb_size;
  return input;
}

std::string FileLocation::debug() const {
  std::string out = kind == Kind::photo ? "InputPhotoFileLocation" : "InputDocumentFileLocation";
  out += " { id: " + std::to_string(id) + ", access_hash: " + std::to_string(access_hash) +
         ", file_reference: [";
  for (std::size_t i = 0; i < file_reference.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(file_reference[i]);
  }
  out += "], thumb_size: \"" + thumb_size + "\" }";
  return out;
}

Document document_from(const api::Document* document) {
  Document out;
  const auto* doc = tl::as<api::document>(document);
  if (doc == nullptr) {
    out.empty = true;
    if (const auto* e = tl::as<api::documentEmpty>(document)) out.id = e->id;
    return out;
  }
  out.id = doc->id;
  out.access_hash = doc->access_hash;
  out.file_reference = doc->file_reference;
  out.dc_id = doc->dc_id;
  out.mime_type = doc->mime_type;
  out.size = doc->size;
  for (const auto& attribute : doc->attributes) {
    if (const auto* name = tl::as<api::documentAttributeFilename>(attribute)) {
      out.file_name = name->file_name;
    } else if (const auto* video = tl::as<api::documentAttributeVideo>(attribute)) {
      out.video = VideoInfo{video->duration, video->w, video->h, video->round_message,
                            video->supports_streaming};
    } else if (const auto* audio = tl::as<api::documentAttributeAudio>(attribute)) {
      out.audio_duration = audio->duration;
      out.voice = audio->voice;
    } else if (tl::as<api::documentAttributeAnimated>(attribute) != nullptr) {
      out.animated = true;
    } else if (const auto* sticker = tl::as<api::documentAttributeSticker>(attribute)) {
      out.sticker_emoji = sticker->alt;
    }
  }
  return out;
}

Photo photo_from(const api::Photo* photo) {
  Photo out;
  const auto* p = tl::as<api::photo>(photo);
  if (p == nullptr) {
    out.empty = true;
    return out;
  }
  out.id = p->id;
  out.access_hash = p->access_hash;
  out.file_reference = p->file_reference;
  out.dc_id = p->dc_id;
  for (const auto& s : p->sizes) {
    PhotoSize size;
    if (const auto* plain = tl::as<api::photoSize>(s)) {
      size = {plain->type, plain->w, plain->h, plain->size};
    } else if (const auto* progressive = tl::as<api::photoSizeProgressive>(s)) {
      if (progressive->sizes.empty()) continue;
      size = {progressive->type, progressive->w, progressive->h,
              *std::max_element(progressive->sizes.begin(), progressive->sizes.end())};
    } else {
      continue;  // cached, stripped and path sizes have no file of their own
    }
    if (!out.largest || size.size > out.largest->size) out.largest = size;
  }
  return out;
}

std::optional<Media> media_from(const api::MessageMedia* media) {
  if (media == nullptr || tl::as<api::messageMediaEmpty>(media) != nullptr) return std::nullopt;
  Media out;
  if (const auto* photo = tl::as<api::messageMediaPhoto>(media)) {
    out.kind = MediaKind::photo;
    out.photo = photo_from(photo->photo.get());
  } else if (const auto* doc = tl::as<api::messageMediaDocument>(media)) {
    out.document = document_from(doc->document.get());
    out.kind = out.document->sticker_emoji ? MediaKind::sticker : MediaKind::document;
  } else if (const auto* contact = tl::as<api::messageMediaContact>(media)) {
    out.kind = MediaKind::contact;
    out.contact = Contact{contact->phone_number, contact->first_name, contact->last_name,
                          contact->vcard, contact->user_id};
  } else {
    out.kind = MediaKind::other;
    const std::string_view name = media->tl_name();  // "messageMediaPoll"
    constexpr std::string_view prefix = "messageMedia";
    std::string kind(name.substr(name.starts_with(prefix) ? prefix.size() : 0));
    // "GeoLive" -> "geo_live"
    std::string snake;
    for (char c : kind) {
      if (c >= 'A' && c <= 'Z') {
        if (!snake.empty()) snake += '_';
        snake += static_cast<char>(c - 'A' + 'a');
      } else {
        snake += c;
      }
    }
    out.other_kind = snake;
  }
  return out;
}

std::optional<FileLocation> Media::file_location() const {
  if ((kind == MediaKind::document || kind == MediaKind::sticker) && document && !document->empty) {
    return FileLocation{FileLocation::Kind::document, document->id, document->access_hash,
                        document->file_reference,     "",           document->dc_id};
  }
  if (kind == MediaKind::photo && photo && !photo->empty && photo->largest) {
    return FileLocation{FileLocation::Kind::photo, photo->id,
                        photo->access_hash,        photo->file_reference,
                        photo->largest->type,      photo->dc_id};
  }
  return std::nullopt;
}

std::int64_t Media::size() const {
  if (kind == MediaKind::photo && photo && photo->largest) return photo->largest->size;
  if ((kind == MediaKind::document || kind == MediaKind::sticker) && document) {
    return document->size;
  }
  return 0;
}

}  // namespace mtproto::client
