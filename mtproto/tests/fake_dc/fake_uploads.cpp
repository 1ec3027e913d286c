// Uploads as the official files page describes them: a file is saved part by part under a
// random id chosen by the client (upload.saveFilePart up to 10 MB, upload.saveBigFilePart with
// the total number of parts above), every part but the last of one size that is a multiple of
// 1 KiB dividing 512 KiB, at most 4000 parts; then messages.sendMedia names the file
// (inputFile / inputFileBig with its number of parts) and a part the server does not hold is
// FILE_PART_X_MISSING. The errors are the ones the method pages list.
#include <boost/asio/post.hpp>

#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"
#include "mtproto/tl/generated/api.hpp"
#include "mtproto/tl/writer.hpp"

namespace fake_dc {

namespace asio = boost::asio;
namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;

namespace {

constexpr std::size_t kMaxPartSize = 512 * 1024;
constexpr std::int32_t kMaxParts = 4000;
constexpr std::size_t kMaxSmallFile = 10 * 1024 * 1024;

bool valid_part_size(std::size_t size) {
  return size > 0 && size % 1024 == 0 && kMaxPartSize % size == 0;
}

}  // namespace

void FakeTelegram::install_uploads(const Installer& on) {
  on(api::upload_saveFilePart::ID,
     [this](const Request& request) { return save_upload_part(request, false); });
  on(api::upload_saveBigFilePart::ID,
     [this](const Request& request) { return save_upload_part(request, true); });
  on(api::messages_sendMedia::ID, [this](const Request& request) { return send_media(request); });
}

Reply FakeTelegram::save_upload_part(const Request& request, bool big) {
  const std::int64_t user = require_user(request);
  if (user == 0) return Reply::error(401, "AUTH_KEY_UNREGISTERED");
  std::int64_t file_id = 0;
  std::int32_t part = 0;
  std::int32_t total = 0;
  Bytes bytes;
  if (big) {
    auto save = tl::decode_as<api::upload_saveBigFilePart>(request.body);
    file_id = save->file_id;
    part = save->file_part;
    total = save->file_total_parts;
    bytes = std::move(save->bytes);
  } else {
    auto save = tl::decode_as<api::upload_saveFilePart>(request.body);
    file_id = save->file_id;
    part = save->file_part;
    bytes = std::move(save->bytes);
  }
  if (drop_at_upload_parts_.erase(part) != 0) {
    // As a link that breaks while the part is on its way: no answer, every connection closed.
    asio::post(executor_, [this] { drop_connections(); });
    return Reply::no_answer();
  }
  if (bytes.empty()) return Reply::error(400, "FILE_PART_EMPTY");
  if (bytes.size() > kMaxPartSize) return Reply::error(400, "FILE_PART_TOO_BIG");
  if (part < 0 || part >= kMaxParts) return Reply::error(400, "FILE_PART_INVALID");
  if (big && (total <= 0 || total > kMaxParts || part >= total)) {
    return Reply::error(400, "FILE_PARTS_INVALID");
  }
  Upload& upload = uploads_[{user, file_id}];
  if (upload.parts.empty()) {
    upload.big = big;
    upload.total_parts = total;
  } else if (upload.big != big || (big && upload.total_parts != total)) {
    return Reply::error(400, "FILE_PARTS_INVALID");
  }
  const bool kept = lost_upload_parts_.erase(part) == 0;
  upload_parts_.push_back(UploadPartRecord{file_id, part, big, kept});
  if (kept) upload.parts[part] = std::move(bytes);
  Reply saved;
  saved.kind = Reply::Kind::result;
  tl::Writer w(4);
  w.write_bool(true);
  saved.result = w.take();
  saved.delay = upload_answer_delay_;
  return saved;
}

std::variant<Bytes, Reply> FakeTelegram::saved_upload(std::int64_t user, std::int64_t file_id,
                                                      std::int32_t parts, bool big) const {
  auto upload = uploads_.find({user, file_id});
  if (parts <= 0 || parts > kMaxParts || upload == uploads_.end() || upload->second.big != big ||
      (big && upload->second.total_parts != parts)) {
    return Reply::error(400, "FILE_PARTS_INVALID");
  }
  std::size_t part_size = 0;
  std::size_t total = 0;
  for (std::int32_t i = 0; i < parts; ++i) {
    auto part = upload->second.parts.find(i);
    if (part == upload->second.parts.end()) {
      return Reply::error(400, "FILE_PART_" + std::to_string(i) + "_MISSING");
    }
    const std::size_t size = part->second.size();
    if (i == 0) part_size = size;
    const bool last = i == parts - 1;
    if ((!last && (size != part_size || !valid_part_size(size))) || (last && size > part_size)) {
      return Reply::error(400, "FILE_PART_SIZE_INVALID");
    }
    total += size;
  }
  if (!big && total > kMaxSmallFile) return Reply::error(400, "FILE_PARTS_INVALID");
  // Put together in one buffer of the file's size: a buffer grown part by part would copy a
  // big file several times over.
  Bytes content;
  content.reserve(total);
  for (std::int32_t i = 0; i < parts; ++i) {
    const Bytes& bytes = upload->second.parts.at(i);
    content.insert(content.end(), bytes.begin(), bytes.end());
  }
  return content;
}

const std::vector<DocumentRecord>& FakeTelegram::documents() const {
  for (; documents_filled_ < documents_.size(); ++documents_filled_) {
    DocumentRecord& record = documents_[documents_filled_];
    record.content = files_.at(record.file_id).content;
  }
  return documents_;
}

Reply FakeTelegram::send_media(const Request& request) {
  const std::int64_t user = require_user(request);
  if (user == 0) return Reply::error(401, "AUTH_KEY_UNREGISTERED");
  auto send = tl::decode_as<api::messages_sendMedia>(request.body);
  const FakePeer peer = peer_of_input(user, send->peer.get());
  if (peer.id == 0) return Reply::error(400, "PEER_ID_INVALID");
  const auto* document = tl::as<api::inputMediaUploadedDocument>(send->media);
  if (document == nullptr) return Reply::error(400, "MEDIA_INVALID");
  if (std::optional<Reply> refused = refuse_send(user, peer)) return *refused;
  std::int64_t file_id = 0;
  std::int32_t parts = 0;
  bool big = false;
  std::string name;
  if (const auto* small = tl::as<api::inputFile>(document->file)) {
    file_id = small->id;
    parts = small->parts;
    name = small->name;
  } else if (const auto* large = tl::as<api::inputFileBig>(document->file)) {
    file_id = large->id;
    parts = large->parts;
    name = large->name;
    big = true;
  } else {
    return Reply::error(400, "MEDIA_INVALID");
  }
  std::variant<Bytes, Reply> saved = saved_upload(user, file_id, parts, big);
  if (Reply* refused = std::get_if<Reply>(&saved)) return std::move(*refused);
  Bytes content = std::move(std::get<Bytes>(saved));
  uploads_.erase({user, file_id});

  std::string file_name = name;
  for (const auto& attribute : document->attributes) {
    if (const auto* f = tl::as<api::documentAttributeFilename>(attribute)) file_name = f->file_name;
  }
  std::optional<std::int32_t> reply_to;
  if (const auto* r = tl::as<api::inputReplyToMessage>(send->reply_to)) {
    reply_to = r->reply_to_msg_id;
  }
  const std::int64_t stored = ++next_file_id_;
  documents_.push_back(
      DocumentRecord{peer, file_name, document->mime_type, {}, reply_to, big, stored});
  FakeFile file;
  file.id = stored;
  file.dc = 2;
  file.mime_type = document->mime_type;
  file.file_name = file_name;
  file.content = std::move(content);
  add_file(std::move(file));
  const std::int32_t id = add_message(user, peer, user, send->message, stored, reply_to);
  const FakeMessage* m = find_message(user, peer, id);

  // As far away as the saved parts: the send's answer takes the same round trip.
  return Reply::with(new_message_updates(user, *m, send->random_id)).after(upload_answer_delay_);
}

}  // namespace fake_dc
