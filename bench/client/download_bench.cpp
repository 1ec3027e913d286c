// Download of a 50 MB document from the fake Telegram (home data centre, 512 KiB parts, each
// an encrypted RPC) beside a plain loopback TCP copy of the same bytes into a file.
//
//   bench_download [megabytes]     (default 50)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mtproto/client/client.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/crypto/rsa.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"

namespace {

namespace asio = boost::asio;
using namespace mtproto::client;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One loopback TCP connection carrying `bytes`, written to `path` by the reader.
double loopback_copy_seconds(const mtproto::crypto::Bytes& bytes,
                             const std::filesystem::path& path) {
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

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
  const std::size_t size = megabytes * 1000 * 1000;
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("bench-download-" + std::to_string(::getpid()));

  asio::io_context io;
  fake_dc::FakeTelegram telegram(io.get_executor());
  telegram.add_user({1001, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
  telegram.add_user({1003, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
  fake_dc::FakeFile file;
  file.id = 1;
  file.dc = 2;
  file.mime_type = "video/mp4";
  file.content = mtproto::crypto::random_bytes(size);
  telegram.add_file(file);
  telegram.add_message(1001, {fake_dc::FakeChatKind::user, 1003}, 1003, "", file.id);
  telegram.start();

  ClientConfig config;
  config.session = std::make_shared<mtproto::storage::Session>();
  config.api_id = 1;
  config.api_hash = "hash";
  config.dc_addresses.clear();
  for (int id = 1; id <= telegram.dc_count(); ++id) {
    config.dc_addresses[id] = {"127.0.0.1", telegram.dc(id).port()};
  }
  config.rsa_keys = mtproto::crypto::parse_rsa_public_keys(telegram.public_key_pem());

  double ours = 0;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Client client = co_await Client::connect(config);
        LoginToken token = co_await client.request_login_code("+100");
        co_await client.sign_in(token, "12345");
        DialogIterator dialogs = client.iter_dialogs();
        std::optional<Dialog> dialog = co_await dialogs.next();
        const Media media = *dialog->last_message->media;
        const auto start = Clock::now();
        co_await client.download_media(media, path);
        ours = seconds_since(start);
        client.disconnect();
      },
      [&](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& error) {
            failure = error.what();
          }
        }
        telegram.stop();
      });
  io.run();
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_download: %s\n", failure.c_str());
    return 1;
  }
  const bool same = std::filesystem::file_size(path) == size;
  const double copy = loopback_copy_seconds(file.content, path);
  std::filesystem::remove(path);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("download of a %zu MB document (512 KiB parts, one in flight)\n", megabytes);
  std::printf("  ours (client against the fake Telegram): %8.1f MB/s  %s\n", mb / ours,
              same ? "" : "(size differs!)");
  std::printf("  plain loopback TCP copy into a file:     %8.1f MB/s\n", mb / copy);
  std::printf("  ratio ours / copy:                       %8.3f\n", copy / ours);
  return same ? 0 : 1;
}
