// Telethon (Debian's python3-telethon, a child process) uploads files to the fake Telegram with
// its own upload code, TelegramClient.upload_file: its part size (128 KiB, not our 512 KiB), its
// file ids, upload.saveFilePart up to 10 MB and upload.saveBigFilePart above. The fake data
// centre must keep each file whole by the same rules it holds our client to, so that those rules
// are Telegram's and not merely our client's habits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mtproto/client/upload.hpp"
#include "mtproto/crypto/auth_key.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"
#include "mtproto/tests/support/require_telethon.hpp"
#include "mtproto/tests/support/test_support.hpp"

namespace {

namespace asio = boost::asio;
using mtproto::crypto::Bytes;
using mtproto::crypto::test::run_python;

constexpr std::int64_t kUploader = 1001;

// argv: port, the signed-in authorization key (hex), then the files. Telethon's TelegramClient
// starts from the given key (no sign-in), uploads each file and prints, one line a file, how the
// upload names it: "small|big <file id> <parts>". connect() ends with help.getConfig, whose
// answer the fake data centre gives in its own layer (223), a config Telethon's layer 144
// cannot read; the connection itself stands, which is all an upload needs.
constexpr const char* kTelethonUpload = R"PY(
import asyncio, sys
from telethon import TelegramClient, types
from telethon.crypto import AuthKey
from telethon.errors import TypeNotFoundError
from telethon.sessions import MemorySession

async def main():
    session = MemorySession()
    session.set_dc(2, '127.0.0.1', int(sys.argv[1]))
    session.auth_key = AuthKey(bytes.fromhex(sys.argv[2]))
    client = TelegramClient(session, 1, 'test', receive_updates=False)
    try:
        await asyncio.wait_for(client.connect(), 20)
    except TypeNotFoundError:
        pass
    try:
        for path in sys.argv[3:]:
            f = await asyncio.wait_for(client.upload_file(path), 60)
            kind = 'big' if isinstance(f, types.InputFileBig) else 'small'
            print(kind, f.id, f.parts, flush=True)
    finally:
        await client.disconnect()

asyncio.run(main())
)PY";

struct TelethonFile {
  bool big = false;
  std::int64_t id = 0;
  std::int32_t parts = 0;
};

TEST(TelethonUpload, FilesTelethonSavesAreKeptWhole) {
  REQUIRE_TELETHON();
  // Telethon's part for files up to 100 MB.
  constexpr std::int64_t kTelethonPart = 128 * 1024;
  // One part; several parts, the last short; a big file, the last part one byte.
  const std::vector<std::int64_t> sizes = {1000, 3 * kTelethonPart + 5,
                                           mtproto::client::kBigFileAbove + 1};

  asio::io_context io;
  fake_dc::FakeTelegram telegram(io.get_executor());
  telegram.add_user({kUploader, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
  const auto key = mtproto::crypto::AuthKey::from_bytes(
      mtproto::crypto::random_bytes(mtproto::crypto::AuthKey::kSize));
  telegram.add_signed_in_key(2, key, kUploader);
  telegram.start();

  const auto folder = std::filesystem::temp_directory_path() /
                      ("sorvanel-telethon-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<Bytes> contents;
  std::vector<std::string> args = {std::to_string(telegram.dc(2).port()),
                                   mtproto::crypto::test::to_hex(key.bytes())};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(mtproto::crypto::random_bytes(static_cast<std::size_t>(sizes[i])));
    const auto path = folder / ("file-" + std::to_string(i) + ".bin");
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(contents.back().data()),
              static_cast<std::streamsize>(contents.back().size()));
    args.push_back(path.string());
  }

  std::thread server([&] { io.run(); });
  const auto child = run_python(kTelethonUpload, {}, args);
  asio::post(io, [&] { telegram.stop(); });
  server.join();
  std::filesystem::remove_all(folder);
  ASSERT_EQ(child.exit_code, 0) << child.output;

  std::vector<TelethonFile> uploads;
  std::istringstream lines(child.output);
  for (std::string kind; lines >> kind;) {
    TelethonFile u;
    u.big = kind == "big";
    lines >> u.id >> u.parts;
    uploads.push_back(u);
  }
  ASSERT_EQ(uploads.size(), sizes.size()) << child.output;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const TelethonFile& u = uploads[i];
    EXPECT_EQ(u.big, sizes[i] > mtproto::client::kBigFileAbove) << sizes[i];
    EXPECT_EQ(u.parts, (sizes[i] + kTelethonPart - 1) / kTelethonPart) << sizes[i];
    const std::variant<Bytes, fake_dc::Reply> saved =
        telegram.saved_upload(kUploader, u.id, u.parts, u.big);
    if (const auto* refused = std::get_if<fake_dc::Reply>(&saved)) {
      ADD_FAILURE() << sizes[i] << " bytes: " << refused->error_message;
      continue;
    }
    EXPECT_TRUE(std::get<Bytes>(saved) == contents[i]) << sizes[i] << " bytes";
    // Each part arrived once, by the method its size calls for, and was kept.
    std::map<std::int32_t, int> times;
    for (const fake_dc::UploadPartRecord& part : telegram.upload_parts()) {
      if (part.file_id != u.id) continue;
      EXPECT_EQ(part.big, u.big) << sizes[i];
      EXPECT_TRUE(part.kept);
      ++times[part.part];
    }
    EXPECT_EQ(static_cast<std::int32_t>(times.size()), u.parts) << sizes[i];
    for (const auto& [part, count] : times) EXPECT_EQ(count, 1) << sizes[i] << " part " << part;
  }
}

}  // namespace
