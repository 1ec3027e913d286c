// Uploading a file part by part to the home data centre, several parts on the way at once, and
// sending it as a document. A part the server did not keep (FILE_PART_X_MISSING at the send)
// is saved again and the send repeated; flood waits are slept as for every request; a call lost
// with its connection is sent again by the link, so parts already saved are not sent twice.
#include "mtproto/client/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/client/part_window.hpp"
#include "mtproto/client/sending.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/sender/error.hpp"
#include "mtproto/tl/writer.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

static_assert(valid_upload_part_size(kUploadPartSize));

namespace {

// Times one send may save a lost part again before it gives up.
constexpr int kMaxMissingParts = 3;

class SourceFile {
 public:
  explicit SourceFile(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) {
      const int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "cannot size " + path.string());
    }
    size_ = end;
  }
  ~SourceFile() { ::close(fd_); }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  std::int64_t size() const { return size_; }

  // The length of part `index` (the last one may be short).
  std::size_t part_length(std::int32_t index) const {
    const std::int64_t offset = std::int64_t{index} * kUploadPartSize;
    return static_cast<std::size_t>(
        std::max<std::int64_t>(std::min<std::int64_t>(kUploadPartSize, size_ - offset), 0));
  }

  // Reads part `index` into `into` (part_length bytes).
  void read_part(std::int32_t index, std::uint8_t* into, std::size_t length) const {
    const std::int64_t offset = std::int64_t{index} * kUploadPartSize;
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_, into + done, length - done,
                                static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                "cannot read " + path_.string() + " (it changed while uploading)");
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The request that saves part `index`, as tl::serialize writes upload.saveFilePart or
// upload.saveBigFilePart, with the part read from the file straight into its place: no copy
// of the part between the file and the request.
crypto::Bytes part_request(const UploadedFile& file, const SourceFile& source, std::int32_t index) {
  const std::size_t length = source.part_length(index);
  tl::Writer w(buffer_pool::take(24 + length + 8));
  if (file.big) {
    w.write_u32(api::upload_saveBigFilePart::ID);
    w.write_i64(file.id);
    w.write_i32(index);
    w.write_i32(file.parts);
  } else {
    w.write_u32(api::upload_saveFilePart::ID);
    w.write_i64(file.id);
    w.write_i32(index);
  }
  const std::span<std::uint8_t> room = w.write_bytes_room(length);
  source.read_part(index, room.data(), length);
  return w.take();
}

// A saveFilePart answer: true, or the server did not keep the part.
void check_saved(const ReceivedBytes& answer, std::int32_t index) {
  tl::Reader r(answer.view());
  const std::uint32_t id = r.read_u32();
  if (id == tl::kBoolTrueId) return;
  throw ClientError(ClientErrorKind::unexpected_answer,
                    "the server did not keep part " + std::to_string(index) + " of the upload");
}

// X of FILE_PART_X_MISSING.
std::optional<std::int32_t> missing_part(const sender::RpcError& e) {
  constexpr std::string_view prefix = "FILE_PART_", suffix = "_MISSING";
  const std::string_view message = e.message;
  if (e.code != 400 || !message.starts_with(prefix) || !message.ends_with(suffix)) return {};
  const std::string_view digits =
      message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
  std::int32_t part = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), part);
  if (error != std::errc() || end != digits.data() + digits.size()) return {};
  return part;
}

}  // namespace

// Several parts are on the way at once from the first one on, taken back in order. Unlike a
// download's, the first part need not go alone: an upload goes to the home data centre with
// nothing to learn from a first answer, and waiting for it would cost every upload a round
// trip, where a refused upload (a flood wait is slept by each part alike) costs only the few
// parts already on the way.
asio::awaitable<UploadedFile> Client::upload_file(std::filesystem::path path, std::string name) {
  SourceFile source(path);
  if (source.size() == 0)
    throw ClientError(ClientErrorKind::not_uploadable, "cannot upload an empty file");
  UploadedFile file;
  file.id = static_cast<std::int64_t>(crypto::random_u64());
  file.size = source.size();
  file.big = file.size > kBigFileAbove;
  const std::int64_t parts = (file.size + kUploadPartSize - 1) / kUploadPartSize;
  if (parts > kMaxUploadParts) {
    throw ClientError(ClientErrorKind::not_uploadable,
                      "the file is too large to upload (" + std::to_string(file.size) +
                          " bytes; Telegram takes at most " +
                          std::to_string(std::int64_t{kMaxUploadParts} * kUploadPartSize) + ")");
  }
  file.parts = static_cast<std::int32_t>(parts);
  file.name = std::move(name);
  file.path = std::move(path);

  const int in_flight = std::max(1, impl_->config().upload_parts_in_flight);
  auto window = std::make_shared<PartWindow>(impl_->executor());
  auto all_back = [&window] { return window->running == 0; };
  std::int32_t next = 0;
  for (;;) {
    while (static_cast<int>(window->parts.size()) < in_flight && next < file.parts) {
      auto part = std::make_shared<Part>();
      part->offset = next;
      window->parts.push_back(part);
      ++window->running;
      asio::co_spawn(impl_->executor(),
                     request_part(impl_, window, part, 0, part_request(file, source, next)),
                     asio::detached);
      ++next;
    }
    if (window->parts.empty()) break;
    const std::shared_ptr<Part> head = window->parts.front();
    auto head_done = [&head] { return head->done; };
    co_await wait_until(*window, head_done);
    window->parts.pop_front();
    if (head->error) {
      // The parts on the way end first: nothing may outlive the upload's window.
      co_await wait_until(*window, all_back);
      std::rethrow_exception(head->error);
    }
    check_saved(head->answer, static_cast<std::int32_t>(head->offset));
  }
  co_return file;
}

asio::awaitable<Message> Client::send_document(const Chat& chat, const UploadedFile& file,
                                               std::string mime_type,
                                               std::optional<std::int32_t> reply_to) {
  for (int lost = 0;; ++lost) {
    api::messages_sendMedia request;
    request.peer = input_peer_of(*impl_, chat);
    if (reply_to) {
      auto reply = tl::make<api::inputReplyToMessage>();
      reply->reply_to_msg_id = *reply_to;
      request.reply_to = std::move(reply);
    }
    auto document = tl::make<api::inputMediaUploadedDocument>();
    if (file.big) {
      auto input = tl::make<api::inputFileBig>();
      input->id = file.id;
      input->parts = file.parts;
      input->name = file.name;
      document->file = std::move(input);
    } else {
      auto input = tl::make<api::inputFile>();
      input->id = file.id;
      input->parts = file.parts;
      input->name = file.name;
      document->file = std::move(input);
    }
    document->force_file = true;
    document->mime_type = mime_type;
    auto file_name = tl::make<api::documentAttributeFilename>();
    file_name->file_name = file.name;
    document->attributes.push_back(std::move(file_name));
    request.media = std::move(document);
    request.random_id = static_cast<std::int64_t>(crypto::random_u64());

    std::optional<std::int32_t> missing;
    tl::Ptr<api::Updates> answer;
    try {
      answer = co_await impl_->invoke(request);
    } catch (const sender::RpcError& e) {
      missing = missing_part(e);
      if (!missing || *missing < 0 || *missing >= file.parts || lost >= kMaxMissingParts) throw;
    }
    if (missing) {
      // The server lost a part it had acknowledged: save it again, then send again.
      const SourceFile source(file.path);
      const ReceivedBytes saved = co_await impl_->invoke_raw(part_request(file, source, *missing));
      check_saved(saved, *missing);
      continue;
    }
    const SentRequest sent{{chat.kind, chat.id}, {}, reply_to};
    co_return take_sent(*impl_, std::move(answer), chat, request.random_id, sent,
                        "messages.sendMedia");
  }
}

}  // namespace mtproto::client
