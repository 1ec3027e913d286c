// Downloading a media file part by part from the data centre that holds it, refreshing the
// file reference from the message when it has expired.
#include "mtproto/client/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

static_assert(valid_file_part(0, kDownloadPartSize));
static_assert(valid_file_part(3 * kDownloadPartSize, kDownloadPartSize));

namespace {

// Refreshes of the file reference one download may make.
constexpr int kMaxReferenceRefreshes = 2;
// File migrations one download may follow.
constexpr int kMaxFileMigrations = 3;
// Part requests of one download: enough for the largest files Telegram stores (4 GiB).
constexpr std::int64_t kMaxParts = (std::int64_t{4} << 30) / kDownloadPartSize + 1;

class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const crypto::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write the download");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot close the download");
    }
  }

 private:
  int fd_ = -1;
};

bool is_reference_error(const sender::RpcError& e) {
  return e.code == 400 && e.message.starts_with("FILE_REFERENCE_");
}

}  // namespace

asio::awaitable<void> Client::download_media(const Media& media, std::filesystem::path path) {
  std::optional<FileLocation> location = media.file_location();
  if (!location) {
    throw ClientError(ClientErrorKind::no_media, "the media has no file to download");
  }
  OutputFile file(path);
  std::int32_t dc = location->dc_id;
  std::int64_t offset = 0;
  int refreshes = 0;
  int migrations = 0;
  for (std::int64_t part = 0; part < kMaxParts; ++part) {
    api::upload_getFile request;
    request.location = location->to_input();
    request.offset = offset;
    request.limit = kDownloadPartSize;
    std::optional<std::int32_t> migrate_to;
    bool refresh = false;
    tl::Ptr<api::upload_File> answer;
    try {
      answer = tl::read_result<api::upload_getFile>(
          co_await impl_->invoke_raw_on(dc, tl::serialize(request)));
    } catch (const sender::RpcError& e) {
      if (e.code == 303 && e.name == "FILE_MIGRATE" && e.value && migrations < kMaxFileMigrations) {
        migrate_to = static_cast<std::int32_t>(*e.value);
      } else if (is_reference_error(e) && media.origin && refreshes < kMaxReferenceRefreshes) {
        refresh = true;
      } else {
        throw;
      }
    }
    if (migrate_to) {
      ++migrations;
      dc = *migrate_to;
      --part;
      continue;
    }
    if (refresh) {
      ++refreshes;
      --part;
      // The message carries the media with a fresh reference.
      Message holder;
      holder.chat = impl_->entities().chat_or_bare(media.origin->chat);
      holder.reply_to_id = media.origin->message_id;
      std::optional<Message> fresh = co_await get_reply_to_message(holder);
      std::optional<FileLocation> renewed;
      if (fresh && fresh->media) renewed = fresh->media->file_location();
      if (!renewed || renewed->id != location->id) {
        throw ClientError(ClientErrorKind::no_media,
                          "the file reference expired and the message no longer holds the file");
      }
      location->file_reference = renewed->file_reference;
      continue;
    }
    const auto* chunk = tl::as<api::upload_file>(answer);
    if (chunk == nullptr) {
      throw ClientError(ClientErrorKind::unexpected_answer,
                        "unexpected answer to upload.getFile: " +
                            std::string(answer ? answer->tl_name() : "nothing"));
    }
    if (chunk->bytes.size() > static_cast<std::size_t>(kDownloadPartSize)) {
      throw ClientError(ClientErrorKind::unexpected_answer,
                        "upload.getFile returned more bytes than asked for");
    }
    file.write(chunk->bytes);
    offset += static_cast<std::int64_t>(chunk->bytes.size());
    if (chunk->bytes.size() < static_cast<std::size_t>(kDownloadPartSize)) {
      file.close();
      co_return;
    }
  }
  throw ClientError(ClientErrorKind::unexpected_answer, "the file does not end");
}

}  // namespace mtproto::client
