// The handlers over our real Telegram client, against the fake Telegram: commands are edited
// into their answers, a watched supergroup's MP4 is fetched from another data centre into the
// cache under its chat's name and its transcript posted as a reply, and /w transcribes the
// video a command replies to.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "handlers/client_messenger.hpp"
#include "handlers/update_handler.hpp"
#include "mtproto/crypto/rsa.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"
#include "support/temp_dir.hpp"
#include "unit/handler_fixture.hpp"

namespace sorvanel::handlers {
namespace {

namespace asio = boost::asio;
namespace lib = mtproto::client;
using fake_dc::FakeChatKind;
using namespace std::chrono_literals;

constexpr std::int64_t kAlice = 1001;  // the signed-in account
constexpr std::int64_t kCarol = 1003;
constexpr std::int64_t kGroup = 60;  // a supergroup

fake_dc::Bytes bytes_of(std::string_view text) {
  return fake_dc::Bytes(text.begin(), text.end());
}

class HandlersOverClient : public ::testing::Test {
 protected:
  HandlersOverClient()
      : telegram_(io_.get_executor()), db_(testing::make_database(dir_.path(), {})) {
    telegram_.add_user({kAlice, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    telegram_.add_user({kCarol, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
    telegram_.add_group({kGroup, 0, "Supergroup", true, true});
    telegram_.start();
    services_.cache_dir = dir_.path() / "cache";
    services_.download_poll = 10ms;
    services_.transcribe_media = [](std::filesystem::path path,
                                    std::string model) -> asio::awaitable<std::string> {
      co_return "heard with " + model + ": " + testing::read_file(path);
    };
    services_.patterns = []() -> asio::awaitable<std::string> { throw Error("end of scene"); };
  }
  ~HandlersOverClient() override {
    telegram_.stop();
    io_.restart();
    io_.run_for(300ms);
  }

  lib::ClientConfig config() {
    lib::ClientConfig c;
    c.session = std::make_shared<mtproto::storage::Session>();
    c.api_id = 12345;
    c.api_hash = "0123456789abcdef";
    c.dc_addresses.clear();
    for (int id = 1; id <= telegram_.dc_count(); ++id) {
      c.dc_addresses[id] = {"127.0.0.1", telegram_.dc(id).port()};
    }
    c.rsa_keys = mtproto::crypto::parse_rsa_public_keys(telegram_.public_key_pem());
    return c;
  }

  std::int64_t add_video(std::int64_t id, int dc, std::string_view content) {
    fake_dc::FakeFile file;
    file.id = id;
    file.dc = dc;
    file.mime_type = "video/mp4";
    file.file_name = "clip.mp4";
    file.video = true;
    file.content = bytes_of(content);
    telegram_.add_file(file);
    return id;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  fake_dc::FakeTelegram telegram_;
  Database db_;
  Services services_;
  std::vector<std::string> cache_names_;
};

TEST_F(HandlersOverClient, CommandsWatchedChatsAndTheCache) {
  const fake_dc::FakePeer carol{FakeChatKind::user, kCarol};
  const fake_dc::FakePeer group{FakeChatKind::channel, kGroup};
  const std::int32_t earlier = telegram_.add_message(kAlice, group, kCarol, "earlier");
  telegram_.add_message(kAlice, carol, kCarol, "hi");  // the dialog survey meets Carol

  std::exception_ptr ended;
  // A named closure: the coroutine reads its captures through it until the loop ends.
  auto session = [&]() -> asio::awaitable<void> {
    lib::Client client = co_await lib::Client::connect(config());
    lib::LoginToken token = co_await client.request_login_code("+100");
    co_await client.sign_in(token, "12345");
    lib::DialogIterator dialogs = client.iter_dialogs();
    ChatMap chat_map;
    while (std::optional<lib::Dialog> d = co_await dialogs.next()) {
      chat_map[d->chat.id] = d->chat.name;
    }

    // Carol's private video is not watched; the group's is, once /chatAdd has run.
    const std::int32_t private_video =
        telegram_.add_message(kAlice, carol, kCarol, "", add_video(778, 2, "second video"));
    const std::int32_t add = telegram_.add_message(kAlice, carol, kAlice, "/chatAdd 60");
    const std::int32_t group_video =
        telegram_.add_message(kAlice, group, kCarol, "", add_video(777, 3, "first video"), earlier);
    const std::int32_t whisper =
        telegram_.add_message(kAlice, carol, kAlice, "/w tiny", {}, private_video);
    const std::int32_t stop = telegram_.add_message(kAlice, carol, kAlice, "/patterns");
    cache_names_ = {
        "message-" + std::to_string(kGroup) + "-" + std::to_string(group_video) + ".mp4",
        "message-" + std::to_string(kCarol) + "-" + std::to_string(private_video) + ".mp4"};
    for (const std::int32_t id : {private_video, add, group_video, whisper, stop}) {
      telegram_.push_message(kAlice, id);
    }
    Services services = services_;
    ClientMessenger messenger(client);
    co_await update_handler::handle_updates(messenger, db_, chat_map, services);
  };
  asio::co_spawn(io_, session(), [&](std::exception_ptr e) {
    ended = e;
    io_.stop();
  });
  io_.run_for(30s);

  ASSERT_TRUE(ended) << "the loop did not end";
  try {
    std::rethrow_exception(ended);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "end of scene");
  }
  ASSERT_EQ(telegram_.edits().size(), 2u);
  EXPECT_EQ(telegram_.edits()[0].text, "Enabled AI on 60");
  EXPECT_EQ(telegram_.edits()[1].text, "heard with tiny: second video");
  ASSERT_EQ(telegram_.sent().size(), 1u);
  EXPECT_EQ(telegram_.sent()[0].peer, group);
  EXPECT_EQ(telegram_.sent()[0].text, "heard with BaseEn: first video");
  EXPECT_EQ(telegram_.sent()[0].reply_to, earlier);
  EXPECT_EQ(db_.get_chat_ids(), std::vector<std::int64_t>{kGroup});
  ASSERT_EQ(cache_names_.size(), 2u);
  EXPECT_EQ(testing::read_file(services_.cache_dir / cache_names_[0]), "first video");
  EXPECT_EQ(testing::read_file(services_.cache_dir / cache_names_[1]), "second video");
}

}  // namespace
}  // namespace sorvanel::handlers
