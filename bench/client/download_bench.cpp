// Downloads of a document from the fake Telegram (its own thread, so that its encryption is not
// counted as ours; 512 KiB parts, each an encrypted RPC), in three figures beside their peers,
// then the upload of the same bytes in the same three figures (its floor: AES-256-IGE
// encryption and SHA-256):
//
// - on loopback, the client's throughput beside a plain loopback TCP copy of the same bytes
//   into a file;
// - on loopback, the client thread's CPU time per MB beside the floor of its unavoidable work:
//   AES-256-IGE decryption and SHA-256 (the message-key check) over the same bytes;
// - with every answer delayed by 50 ms (a distant data centre), the throughput with the
//   configured parts in flight beside one part at a time.
//
// The loopback figures are each the best of five rounds, every round measuring the client and
// its peers one after the other, so that a busy machine weighs on both sides alike.
//
//   bench_download [megabytes]     (default 50)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "mtproto/client/client.hpp"
#include "mtproto/client/download.hpp"
#include "mtproto/client/upload.hpp"
#include "mtproto/crypto/aes_ige.hpp"
#include "mtproto/crypto/hash.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"

namespace {

namespace asio = boost::asio;
using namespace mtproto::client;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the calling thread (user and system).
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every measurement writes a new file on a disk with nothing left to write: the previous
// round's file, its truncation and its pages still being written back are not this round's work.
void clear_target(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ::sync();
}

// One loopback TCP connection carrying `bytes`, written to `path` by the reader.
double loopback_copy_seconds(const mtproto::crypto::Bytes& bytes,
                             const std::filesystem::path& path) {
  clear_target(path);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto start = Clock::now();
  std::thread writer([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(peer, bytes.data() + sent, bytes.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(peer);
  });
  const int reader = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(512 * 1024);
  for (;;) {
    const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    out.write(buffer.data(), n);
  }
  out.close();
  const double elapsed = seconds_since(start);
  writer.join();
  ::close(reader);
  ::close(listener);
  return elapsed;
}

// The unavoidable work of the client on `size` bytes: each part decrypted (AES-256-IGE) and
// hashed (SHA-256), as the message-key check does. Thread CPU seconds.
double floor_cpu_seconds(std::size_t size) {
  mtproto::crypto::Bytes part = mtproto::crypto::random_bytes(kDownloadPartSize);
  mtproto::crypto::AesKey key{};
  mtproto::crypto::AesIv iv{};
  unsigned sink = 0;
  const double start = thread_cpu_seconds();
  for (std::size_t done = 0; done < size; done += part.size()) {
    // The last part as short as the file's (in whole AES blocks).
    const std::size_t bytes = (std::min(part.size(), size - done) + 15) / 16 * 16;
    const mtproto::crypto::MutableByteView data =
        mtproto::crypto::MutableByteView(part).first(bytes);
    mtproto::crypto::aes_ige_decrypt_in_place(data, key, iv);
    sink += mtproto::crypto::sha256(data)[0];
  }
  const double cpu = thread_cpu_seconds() - start;
  if (sink == 1) std::puts("");  // keeps the work
  return cpu;
}

// The floor of an upload: each part encrypted (AES-256-IGE) and hashed (SHA-256) for its
// message key. Thread CPU seconds.
double upload_floor_cpu_seconds(std::size_t size) {
  mtproto::crypto::Bytes part = mtproto::crypto::random_bytes(kUploadPartSize);
  mtproto::crypto::AesKey key{};
  mtproto::crypto::AesIv iv{};
  unsigned sink = 0;
  const double start = thread_cpu_seconds();
  for (std::size_t done = 0; done < size; done += part.size()) {
    const std::size_t bytes = (std::min(part.size(), size - done) + 15) / 16 * 16;
    const mtproto::crypto::MutableByteView data =
        mtproto::crypto::MutableByteView(part).first(bytes);
    sink += mtproto::crypto::sha256(data)[0];
    mtproto::crypto::aes_ige_encrypt_in_place(data, key, iv);
  }
  const double cpu = thread_cpu_seconds() - start;
  if (sink == 1) std::puts("");  // keeps the work
  return cpu;
}

// The fake Telegram on a thread of its own.
class ServerThread {
 public:
  explicit ServerThread(std::size_t size) : telegram_(io_.get_executor()) {
    telegram_.add_user({1001, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    telegram_.add_user({1003, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
    fake_dc::FakeFile file;
    file.id = 1;
    file.dc = 2;
    file.mime_type = "video/mp4";
    file.content = mtproto::crypto::random_bytes(size);
    content_ = &telegram_.add_file(file).content;
    telegram_.add_message(1001, {fake_dc::FakeChatKind::user, 1003}, 1003, "", file.id);
    telegram_.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    on_server([this] { telegram_.stop(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `f` on the server's thread and waits for it.
  template <class F>
  void on_server(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void set_delay(std::chrono::milliseconds delay) {
    on_server([&] {
      telegram_.set_file_answer_delay(delay);
      telegram_.set_upload_answer_delay(delay);
    });
  }

  ClientConfig config() { return telegram_.client_config(); }
  const mtproto::crypto::Bytes& content() const { return *content_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  fake_dc::FakeTelegram telegram_;
  const mtproto::crypto::Bytes* content_ = nullptr;
  std::thread thread_;
};

// Rounds of the loopback measurements; the best of each figure is printed.
constexpr int kRounds = 5;

struct Download {
  double seconds = 0;
  double cpu_seconds = 0;  // of the client's thread
};

// Runs `body` with a fresh client signed in as Alice, on an event loop of its own; a failure
// comes back as an exception. The client is disconnected after `body`.
void with_signed_in_client(const ClientConfig& config,
                           const std::function<asio::awaitable<void>(Client&)>& body) {
  asio::io_context io;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Client client = co_await Client::connect(config);
        LoginToken token = co_await client.request_login_code("+100");
        co_await client.sign_in(token, "12345");
        co_await body(client);
        client.disconnect();
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& error) {
          failure = error.what();
        }
      });
  io.run();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Wall and thread CPU time of `transfer`.
asio::awaitable<Download> timed(asio::awaitable<void> transfer) {
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  co_await std::move(transfer);
  Download result;
  result.cpu_seconds = thread_cpu_seconds() - cpu_start;
  result.seconds = seconds_since(start);
  co_return result;
}

// A fresh client signs in and downloads the document with `parts_in_flight`.
Download download(ServerThread& server, int parts_in_flight, const std::filesystem::path& path) {
  ClientConfig config = server.config();
  config.download_parts_in_flight = parts_in_flight;
  clear_target(path);
  Download result;
  with_signed_in_client(config, [&](Client& client) -> asio::awaitable<void> {
    DialogIterator dialogs = client.iter_dialogs();
    std::optional<Dialog> dialog = co_await dialogs.next();
    const Media media = *dialog->last_message->media;
    result = co_await timed(client.download_media(media, path));
  });
  if (std::filesystem::file_size(path) != server.content().size()) {
    throw std::runtime_error("the downloaded file has the wrong size");
  }
  return result;
}

// A fresh client signs in, uploads the file at `source` with `parts_in_flight` and sends it
// as a document.
Download upload(ServerThread& server, int parts_in_flight, const std::filesystem::path& source) {
  ClientConfig config = server.config();
  config.upload_parts_in_flight = parts_in_flight;
  Download result;
  with_signed_in_client(config, [&](Client& client) -> asio::awaitable<void> {
    const Chat me = co_await client.get_me();
    auto send = [&]() -> asio::awaitable<void> {
      const UploadedFile file = co_await client.upload_file(source, "bench.bin");
      co_await client.send_document(me, file, "application/octet-stream");
    };
    result = co_await timed(send());
  });
  return result;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  const std::size_t size = megabytes * 1000 * 1000;
  const double mb = static_cast<double>(size) / 1e6;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bench-download-" + std::to_string(::getpid()));
  const int in_flight = ClientConfig{}.download_parts_in_flight;

  ServerThread server(size);
  // The machine may be shared: the loopback figures are the best of a few rounds, each round
  // measuring the client and the floor one after the other, so that both meet the same load.
  Download loopback{1e9, 1e9};
  double copy = 1e9;
  double floor = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const Download d = download(server, in_flight, path);
    loopback.seconds = std::min(loopback.seconds, d.seconds);
    loopback.cpu_seconds = std::min(loopback.cpu_seconds, d.cpu_seconds);
    floor = std::min(floor, floor_cpu_seconds(size));
    copy = std::min(copy, loopback_copy_seconds(server.content(), path));
  }
  // The upload reads the same bytes from a file; the page cache holds it for every round.
  const std::filesystem::path source = path.string() + ".source";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(server.content().data()),
              static_cast<std::streamsize>(server.content().size()));
  }
  const int upload_in_flight = ClientConfig{}.upload_parts_in_flight;
  Download sent{1e9, 1e9};
  double upload_floor = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const Download u = upload(server, upload_in_flight, source);
    sent.seconds = std::min(sent.seconds, u.seconds);
    sent.cpu_seconds = std::min(sent.cpu_seconds, u.cpu_seconds);
    upload_floor = std::min(upload_floor, upload_floor_cpu_seconds(size));
  }

  server.set_delay(std::chrono::milliseconds(50));
  const Download one = download(server, 1, path);
  const Download several = download(server, in_flight, path);
  const Download one_up = upload(server, 1, source);
  const Download several_up = upload(server, upload_in_flight, source);
  std::filesystem::remove(path);
  std::filesystem::remove(source);

  std::printf("download of a %zu MB document, 512 KiB parts, the fake Telegram on its own thread\n",
              megabytes);
  std::printf("loopback, %d parts in flight (best of %d rounds)\n", in_flight, kRounds);
  std::printf("  ours (client against the fake Telegram): %8.1f MB/s\n", mb / loopback.seconds);
  std::printf("  plain loopback TCP copy into a file:     %8.1f MB/s\n", mb / copy);
  std::printf("  ratio ours / copy:                       %8.3f\n", copy / loopback.seconds);
  std::printf("loopback, CPU time per MB (goal: ours at most 1.3x the floor)\n");
  std::printf("  ours (the client's thread):              %8.2f ms/MB\n",
              loopback.cpu_seconds * 1e3 / mb);
  std::printf("  floor (AES-256-IGE decrypt + SHA-256):   %8.2f ms/MB\n", floor * 1e3 / mb);
  std::printf("  ratio ours / floor:                      %8.2f\n", loopback.cpu_seconds / floor);
  std::printf("every answer 50 ms late (goal: %d in flight at least 3.5x one at a time)\n",
              in_flight);
  std::printf("  ours, %d parts in flight:                 %8.1f MB/s\n", in_flight,
              mb / several.seconds);
  std::printf("  ours, one part at a time:                %8.1f MB/s\n", mb / one.seconds);
  std::printf("  ratio:                                   %8.2f\n", one.seconds / several.seconds);

  std::printf("upload of the same %zu MB from a file, sent as a document\n", megabytes);
  std::printf("loopback, %d parts in flight (best of %d rounds)\n", upload_in_flight, kRounds);
  std::printf("  ours, upload:                            %8.1f MB/s\n", mb / sent.seconds);
  std::printf("  ours, download (above):                  %8.1f MB/s\n", mb / loopback.seconds);
  std::printf("loopback, CPU time per MB (goal: ours at most 1.3x the floor)\n");
  std::printf("  ours (the client's thread):              %8.2f ms/MB\n",
              sent.cpu_seconds * 1e3 / mb);
  std::printf("  floor (SHA-256 + AES-256-IGE encrypt):   %8.2f ms/MB\n", upload_floor * 1e3 / mb);
  std::printf("  ratio ours / floor:                      %8.2f\n",
              sent.cpu_seconds / upload_floor);
  std::printf("every answer 50 ms late (goal: %d in flight at least 3.5x one at a time)\n",
              upload_in_flight);
  std::printf("  ours, %d parts in flight:                 %8.1f MB/s\n", upload_in_flight,
              mb / several_up.seconds);
  std::printf("  ours, one part at a time:                %8.1f MB/s\n", mb / one_up.seconds);
  std::printf("  ratio:                                   %8.2f\n",
              one_up.seconds / several_up.seconds);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_download: %s\n", e.what());
  return 1;
}
