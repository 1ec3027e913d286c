// Downloading a media file part by part from the data centre that holds it, refreshing the
// file reference from the message when it has expired.
#include "mtproto/client/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/client/part_window.hpp"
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
// Parts of one download: enough for the largest files Telegram stores (4 GiB).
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
    if (fd_ < 0) return;
    release_reserved();
    ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Sets aside disk space for `size` bytes without changing the file's size: the file system
  // then has its blocks at hand for every write (less work per write, no fragments). Only a
  // hint: where it cannot be done (a file system without it, a full disk), the writes say
  // what is wrong.
  void reserve(std::int64_t size) {
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, size) == 0) reserved_ = size;
  }

  void write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot write the download");
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += static_cast<std::int64_t>(bytes.size());
  }
  void close() {
    if (!release_reserved()) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot give back the space set aside for the download");
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot close the download");
    }
  }

 private:
  // Space set aside beyond what was written goes back (truncating to the size it has).
  bool release_reserved() {
    if (reserved_ <= written_) return true;
    reserved_ = 0;
    return ::ftruncate(fd_, written_) == 0;
  }

  int fd_ = -1;
  std::int64_t reserved_ = 0;
  std::int64_t written_ = 0;
};

bool is_reference_error(const sender::RpcError& e) {
  return e.code == 400 && e.message.starts_with("FILE_REFERENCE_");
}

// The bytes of an upload.file answer, checked: a view into the answer (upload.file is read
// field by field so that the part is not copied out of it).
std::span<const std::uint8_t> part_bytes(const ReceivedBytes& answer) {
  tl::Reader r(answer.view());
  const std::uint32_t id = r.peek_u32();
  if (id != api::upload_file::ID) {
    throw ClientError(ClientErrorKind::unexpected_answer,
                      "unexpected answer to upload.getFile: " + tl::describe_constructor(id));
  }
  r.read_u32();
  tl::read_object(r, api::storage_FileType::TYPE_ID);
  r.read_i32();  // mtime
  const std::span<const std::uint8_t> bytes = r.read_bytes_view();
  if (bytes.size() > static_cast<std::size_t>(kDownloadPartSize)) {
    throw ClientError(ClientErrorKind::unexpected_answer,
                      "upload.getFile returned more bytes than asked for");
  }
  return bytes;
}

}  // namespace

// Several parts are requested at once and written in order as they come back; the first part
// goes alone (after a migration or a refreshed reference too), so that the data centre's link
// and authorization are made once and a failure shows before more parts are asked.
asio::awaitable<void> Client::download_media(const Media& media, std::filesystem::path path,
                                             DownloadProgress progress) {
  std::optional<FileLocation> location = media.file_location();
  if (!location) {
    throw ClientError(ClientErrorKind::no_media, "the media has no file to download");
  }
  OutputFile file(path);
  const int in_flight = std::max(1, impl_->config().download_parts_in_flight);
  // The declared size bounds the requests; without one, the file ends at its first short part.
  const std::int64_t size = media.size();
  if (size > 0) file.reserve(std::min(size, kMaxParts * kDownloadPartSize));
  std::int32_t dc = location->dc_id;
  std::int64_t written = 0;
  std::int64_t next = 0;
  bool ended = false;
  bool answered = false;
  int refreshes = 0;
  int migrations = 0;
  auto window = std::make_shared<PartWindow>(impl_->executor());
  auto requestable = [&] { return !ended && (size <= 0 || next < size); };
  auto all_back = [&window] { return window->running == 0; };
  for (;;) {
    while (static_cast<int>(window->parts.size()) < (answered ? in_flight : 1) && requestable()) {
      if (next >= kMaxParts * kDownloadPartSize) {
        throw ClientError(ClientErrorKind::unexpected_answer, "the file does not end");
      }
      auto part = std::make_shared<Part>();
      part->offset = next;
      api::upload_getFile request;
      request.location = input_location(*location);
      request.offset = next;
      request.limit = kDownloadPartSize;
      window->parts.push_back(part);
      ++window->running;
      asio::co_spawn(impl_->executor(),
                     request_part(impl_, window, part, dc, tl::serialize(request)), asio::detached);
      next += kDownloadPartSize;
    }
    if (ended || window->parts.empty()) break;
    const std::shared_ptr<Part> head = window->parts.front();
    auto head_done = [&head] { return head->done; };
    co_await wait_until(*window, head_done);
    window->parts.pop_front();
    if (!head->error) {
      const std::span<const std::uint8_t> bytes = part_bytes(head->answer);
      file.write(bytes);
      written += static_cast<std::int64_t>(bytes.size());
      if (progress) progress(written);
      answered = true;
      if (bytes.size() < static_cast<std::size_t>(kDownloadPartSize)) ended = true;
      // The next part's packet is received into this part's buffer.
      buffer_pool::give_back(std::move(head->answer.buffer));
      continue;
    }
    // The parts after a failed one are asked again once it is dealt with.
    co_await wait_until(*window, all_back);
    window->parts.clear();
    next = written;
    answered = false;
    std::optional<std::int32_t> migrate_to;
    try {
      std::rethrow_exception(head->error);
    } catch (const sender::RpcError& e) {
      if (e.code == 303 && e.name == "FILE_MIGRATE" && e.value && migrations < kMaxFileMigrations) {
        migrate_to = static_cast<std::int32_t>(*e.value);
      } else if (!is_reference_error(e) || !media.origin || refreshes >= kMaxReferenceRefreshes) {
        throw;
      }
    }
    if (migrate_to) {
      ++migrations;
      dc = *migrate_to;
      continue;
    }
    ++refreshes;
    // The message carries the media with a fresh reference.
    const Chat origin_chat = impl_->entities().chat_or_bare(media.origin->chat);
    std::optional<Message> fresh = co_await get_message(origin_chat, media.origin->message_id);
    std::optional<FileLocation> renewed;
    if (fresh && fresh->media) renewed = fresh->media->file_location();
    if (!renewed || renewed->id != location->id) {
      throw ClientError(ClientErrorKind::no_media,
                        "the file reference expired and the message no longer holds the file");
    }
    location->file_reference = renewed->file_reference;
  }
  // Parts asked beyond a short last one are not needed; their requests end first.
  co_await wait_until(*window, all_back);
  file.close();
}

}  // namespace mtproto::client
