// The handlers over our real Telegram client, against the fake Telegram: commands are edited
// into their answers, a watched supergroup's MP4 is fetched from another data centre into the
// cache under its chat's name and its transcript posted as a reply, and /w transcribes the
// video a command replies to, while a voice message over the length limit is downloaded neither
// for the watched group nor for /w; Telegram's refusals of one send or edit reach the handlers
// as refusals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>

#include "handlers/client_messenger.hpp"
#include "handlers/update_handler.hpp"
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
    services_.transcribe_media =
        [](std::filesystem::path path, std::string model, std::string,
           Services::TranscriptionProgress,
           Services::LocalTurn) -> asio::awaitable<whisper::MediaTranscript> {
      co_return whisper::only_text("heard with " + model + ": " + testing::read_file(path));
    };
    // The closing command of each scene.
    services_.patterns = [this]() -> asio::awaitable<std::string> {
      scene_over_ = true;
      throw Error("end of scene");
    };
  }
  ~HandlersOverClient() override {
    telegram_.stop();
    io_.restart();
    io_.run_for(300ms);
  }

  lib::ClientConfig config() { return telegram_.client_config(); }

  // Serves the updates as the program does until the scene's closing "/patterns" has been
  // taken up and all the work begun has ended; then ends with "end of scene".
  asio::awaitable<void> serve_scene(Messenger& messenger, ChatMap chat_map) {
    auto executor = co_await asio::this_coro::executor;
    update_handler::Dispatcher dispatcher(executor, messenger, db_, std::move(chat_map), services_,
                                          ledger_, {});
    auto until_over = [this]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!scene_over_) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, dispatcher.handle_updates(), asio::deferred),
        asio::co_spawn(executor, until_over(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await dispatcher.idle();
    co_await dispatcher.shutdown();
    throw Error("end of scene");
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

  // A voice message declaring `seconds`, on data centre 1 (where no other file is).
  std::int64_t add_voice(std::int64_t id, std::int32_t seconds) {
    fake_dc::FakeFile file;
    file.id = id;
    file.dc = 1;
    file.mime_type = "audio/ogg";
    file.voice = true;
    file.audio_seconds = seconds;
    file.content = bytes_of("a voice");
    telegram_.add_file(file);
    return id;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  fake_dc::FakeTelegram telegram_;
  Database db_;
  Ledger ledger_ = Ledger::open(dir_.path() / "sorvanel.ledger");
  Services services_;
  bool scene_over_ = false;
  std::vector<std::string> cache_names_;
};

TEST_F(HandlersOverClient, CommandsWatchedChatsAndTheCache) {
  const fake_dc::FakePeer carol{FakeChatKind::user, kCarol};
  const fake_dc::FakePeer group{FakeChatKind::channel, kGroup};
  const std::int32_t earlier = telegram_.add_message(kAlice, group, kCarol, "earlier");
  telegram_.add_message(kAlice, carol, kCarol, "hi");  // the dialog survey meets Carol

  std::int32_t add = 0, whisper = 0, whisper_long = 0;
  std::exception_ptr ended;
  // A named closure: the coroutine reads its captures through it until the loop ends.
  auto session = [&]() -> asio::awaitable<void> {
    lib::Client client = co_await lib::Client::connect(config());
    lib::LoginToken token = co_await client.request_login_code("+100");
    co_await client.sign_in(token, "12345");
    lib::DialogIterator dialogs = client.iter_dialogs();
    ChatMap chat_map;
    for (;;) {  // GCC 12: no co_await in a loop condition
      std::optional<lib::Dialog> d = co_await dialogs.next();
      if (!d) break;
      chat_map[d->chat.id] = d->chat.name;
    }

    // Carol's private video is not watched; the group's is, once /chatAdd has run.
    const std::int32_t private_video =
        telegram_.add_message(kAlice, carol, kCarol, "", add_video(778, 2, "second video"));
    add = telegram_.add_message(kAlice, carol, kAlice, "/chatAdd 60");
    const std::int32_t group_video =
        telegram_.add_message(kAlice, group, kCarol, "", add_video(777, 3, "first video"), earlier);
    whisper = telegram_.add_message(kAlice, carol, kAlice, "/w tiny", {}, private_video);
    // Over the length limit: neither the watched group nor /w downloads it.
    const std::int32_t long_voice =
        telegram_.add_message(kAlice, group, kCarol, "", add_voice(779, 121 * 60));
    whisper_long = telegram_.add_message(kAlice, group, kAlice, "/w", {}, long_voice);
    const std::int32_t stop = telegram_.add_message(kAlice, carol, kAlice, "/patterns");
    cache_names_ = {
        "message-" + std::to_string(kGroup) + "-" + std::to_string(group_video) + ".mp4",
        "message-" + std::to_string(kCarol) + "-" + std::to_string(private_video) + ".mp4"};
    for (const std::int32_t id :
         {private_video, add, group_video, whisper, long_voice, whisper_long, stop}) {
      telegram_.push_message(kAlice, id);
    }
    ClientMessenger messenger(client);
    co_await serve_scene(messenger, chat_map);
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
  // The answers, whatever order the jobs took; "/w tiny" waited for the group's video, and its
  // message said so meanwhile.
  std::map<std::int32_t, std::string> answers;
  bool queue_shown = false;
  for (const auto& edit : telegram_.edits()) {
    if (edit.text.starts_with("⏳")) {
      queue_shown = queue_shown || edit.text.starts_with("⏳ Queued: ");
      continue;
    }
    EXPECT_TRUE(answers.emplace(edit.id, edit.text).second) << "answered twice: " << edit.text;
  }
  EXPECT_TRUE(queue_shown);
  EXPECT_EQ(answers, (std::map<std::int32_t, std::string>{
                         {add, "Enabled AI on 60"},
                         {whisper, "heard with tiny: second video"},
                         {whisper_long,
                          "🚫 Not transcribed: the media lasts 121 minutes, over the limit of 120 "
                          "minutes (SORVANEL_TRANSCRIBE_MAX_MINUTES)"},
                     }));
  for (const fake_dc::FilePartRecord& part : telegram_.file_parts()) EXPECT_NE(part.dc, 1);
  ASSERT_EQ(telegram_.sent().size(), 1u);
  EXPECT_EQ(telegram_.sent()[0].peer, group);
  EXPECT_EQ(telegram_.sent()[0].text, "heard with BaseEn: first video");
  EXPECT_EQ(telegram_.sent()[0].reply_to, earlier);
  EXPECT_EQ(db_.get_chat_ids(), std::vector<std::int64_t>{kGroup});
  ASSERT_EQ(cache_names_.size(), 2u);
  EXPECT_EQ(testing::read_file(services_.cache_dir / cache_names_[0]), "first video");
  EXPECT_EQ(testing::read_file(services_.cache_dir / cache_names_[1]), "second video");
}

// Telegram's refusals of a send or an edit, by chat kind and the account's rights, reach the
// handlers as Refusal; a revoked authorization does not: it stays the failure that ends the run.
TEST_F(HandlersOverClient, RefusalsOfOneSendOrEditAreRefusals) {
  constexpr std::int64_t kChannel = 70, kRestricted = 61, kFormerGroup = 62;
  telegram_.add_group({kChannel, 0, "Announcements", true, false});
  telegram_.add_group({kRestricted, 0, "Strict", true, true});
  telegram_.add_group({kFormerGroup, 0, "Old friends", false, false});
  const fake_dc::FakePeer carol{FakeChatKind::user, kCarol};
  const fake_dc::FakePeer channel{FakeChatKind::channel, kChannel};
  const fake_dc::FakePeer slow{FakeChatKind::channel, kGroup};
  const fake_dc::FakePeer strict{FakeChatKind::channel, kRestricted};
  const fake_dc::FakePeer former{FakeChatKind::group, kFormerGroup};
  // Alice posted in the channel while she ran it, and wrote in the slow supergroup just now.
  const std::int32_t old_post = telegram_.add_message(kAlice, channel, kAlice, "old post");
  telegram_.add_message(kAlice, slow, kAlice, "just now");
  telegram_.add_message(kAlice, strict, kCarol, "rules");
  telegram_.add_message(kAlice, former, kCarol, "bye");
  const std::int32_t from_carol = telegram_.add_message(kAlice, carol, kCarol, "hi");
  const std::int32_t own = telegram_.add_message(kAlice, carol, kAlice, "/help");
  const std::int32_t gone = telegram_.add_message(kAlice, carol, kAlice, "/ids");
  telegram_.set_rights(kAlice, channel, {.admin = false});
  telegram_.set_rights(kAlice, slow, {.admin = false, .slowmode_seconds = 300});
  telegram_.set_rights(kAlice, strict, {.admin = false, .restricted = true});
  telegram_.set_rights(kAlice, former, {.member = false});

  std::vector<std::string> outcomes;
  auto scene = [&]() -> asio::awaitable<void> {
    lib::Client client = co_await lib::Client::connect(config());
    lib::LoginToken token = co_await client.request_login_code("+100");
    co_await client.sign_in(token, "12345");
    std::map<std::int64_t, Chat> chats;
    lib::DialogIterator dialogs = client.iter_dialogs();
    for (;;) {
      std::optional<lib::Dialog> d = co_await dialogs.next();
      if (!d) break;
      chats[d->chat.id] = d->chat;
    }
    ClientMessenger messenger(client);
    struct Case {
      std::string what;
      std::function<asio::awaitable<void>()> request;
      std::function<void()> before = [] {};  // what changes on Telegram's side first
    };
    auto send = [&](std::int64_t chat) {
      return [&messenger, &chats, chat]() -> asio::awaitable<void> {
        co_await messenger.send_message(chats.at(chat), "answer", std::nullopt);
      };
    };
    auto send_file = [&](std::int64_t chat) {
      return [&messenger, &chats, chat]() -> asio::awaitable<void> {
        co_await messenger.send_file(chats.at(chat), "answer.txt", "text/plain", "the answer",
                                     std::nullopt);
      };
    };
    auto edit = [&](std::int64_t chat, std::int32_t id, std::string text) {
      return [&messenger, &chats, chat, id, text]() {
        return messenger.edit_message(chats.at(chat), id, text);
      };
    };
    const std::vector<Case> cases = {
        {"send to a channel Alice does not run", send(kChannel)},
        {"edit of her post there", edit(kChannel, old_post, "new post")},
        {"send in slow mode", send(kGroup)},
        {"send when restricted", send(kRestricted)},
        {"send to a group she left", send(kFormerGroup)},
        {"edit of Carol's message", edit(kCarol, from_carol, "mine now")},
        {"edit to the same text", edit(kCarol, own, "/help")},
        {"edit of a deleted message", edit(kCarol, gone, "ids"),
         [&] { telegram_.delete_message(kAlice, gone); }},
        {"file to a channel Alice does not run", send_file(kChannel)},
        {"send to Carol", send(kCarol)},
        {"send to Carol once she blocked Alice", send(kCarol),
         [&] { telegram_.block(kCarol, kAlice); }},
        {"send to a supergroup once Alice is limited", send(kRestricted),
         [&] { telegram_.set_limited(kAlice, true); }},
        {"send after the authorization was revoked", send(kCarol),
         [&] { telegram_.revoke_authorizations(kAlice); }},
    };
    for (const Case& c : cases) {
      c.before();
      std::string outcome = c.what + ": ";
      try {
        co_await c.request();
        outcome += "done";
      } catch (const Refusal& e) {
        outcome += "refused " + std::to_string(e.code()) + " " + e.name();
      } catch (const std::exception& e) {
        outcome += std::string("failed: ") + e.what();
      }
      outcomes.push_back(outcome);
    }
  };
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(io_, scene(), [&](std::exception_ptr e) {
    ended = e;
    done = true;
    io_.stop();
  });
  io_.run_for(30s);
  ASSERT_TRUE(done) << "the scene did not end";
  if (ended) std::rethrow_exception(ended);

  ASSERT_EQ(outcomes.size(), 13u);
  const std::vector<std::string> expected = {
      "send to a channel Alice does not run: refused 403 CHAT_WRITE_FORBIDDEN",
      "edit of her post there: refused 403 CHAT_ADMIN_REQUIRED",
      "",  // slow mode: the seconds left vary
      "send when restricted: refused 400 CHAT_RESTRICTED",
      "send to a group she left: refused 403 CHAT_WRITE_FORBIDDEN",
      "edit of Carol's message: refused 403 MESSAGE_AUTHOR_REQUIRED",
      "edit to the same text: refused 400 MESSAGE_NOT_MODIFIED",
      "edit of a deleted message: refused 400 MESSAGE_ID_INVALID",
      "file to a channel Alice does not run: refused 403 CHAT_WRITE_FORBIDDEN",
      "send to Carol: done",
      "send to Carol once she blocked Alice: refused 403 USER_IS_BLOCKED",
      "send to a supergroup once Alice is limited: refused 400 USER_BANNED_IN_CHANNEL",
      "send after the authorization was revoked: failed: Telegram refused the request: "
      "AUTH_KEY_UNREGISTERED (code 401)",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i == 2) {
      EXPECT_TRUE(outcomes[i].starts_with("send in slow mode: refused 420 SLOWMODE_WAIT_"))
          << outcomes[i];
    } else {
      EXPECT_EQ(outcomes[i], expected[i]);
    }
  }
  EXPECT_EQ(telegram_.sent().size(), 1u);  // only the one to Carol went out
  EXPECT_TRUE(telegram_.edits().empty());
}

// Over the real client: an answer of as many messages as allowed is an edit and replies; one
// more part and the command is edited into its first part with a note, and the whole answer
// arrives as a text document replying to the command.
TEST_F(HandlersOverClient, AnAnswerOverTheLimitOfMessagesComesAsATextFile) {
  const fake_dc::FakePeer carol{FakeChatKind::user, kCarol};
  telegram_.add_message(kAlice, carol, kCarol, "hi");
  std::string under;
  while (under.size() < 2 * 4000) under += "a word ";
  const std::string over = under + std::string(3000, 'z');
  std::vector<std::string> outputs = {under, over};
  services_.max_answer_messages = 2;
  services_.execute_fabric_command =
      [&outputs](std::vector<std::string>) -> asio::awaitable<std::string> {
    std::string next = outputs.front();
    outputs.erase(outputs.begin());
    co_return next;
  };
  std::int32_t second = 0;
  std::exception_ptr ended;
  auto session = [&]() -> asio::awaitable<void> {
    lib::Client client = co_await lib::Client::connect(config());
    lib::LoginToken token = co_await client.request_login_code("+100");
    co_await client.sign_in(token, "12345");
    const std::int32_t first = telegram_.add_message(kAlice, carol, kAlice, "/f -p summarize a");
    second = telegram_.add_message(kAlice, carol, kAlice, "/f -p summarize b");
    const std::int32_t stop = telegram_.add_message(kAlice, carol, kAlice, "/patterns");
    for (const std::int32_t id : {first, second, stop}) telegram_.push_message(kAlice, id);
    ClientMessenger messenger(client);
    co_await serve_scene(messenger, ChatMap{});
  };
  asio::co_spawn(io_, session(), [&](std::exception_ptr e) {
    ended = e;
    io_.stop();
  });
  io_.run_for(30s);
  ASSERT_TRUE(ended) << "the loop did not end";

  ASSERT_EQ(telegram_.edits().size(), 2u);
  ASSERT_EQ(telegram_.sent().size(), 1u);  // the under-the-limit answer's second part
  EXPECT_TRUE(telegram_.edits()[0].text + " " + telegram_.sent()[0].text == under);
  EXPECT_TRUE(telegram_.edits()[1].text.ends_with("\n… (the whole answer is attached)"));
  EXPECT_EQ(telegram_.edits()[1].id, second);
  ASSERT_EQ(telegram_.documents().size(), 1u);
  const fake_dc::DocumentRecord& file = telegram_.documents()[0];
  EXPECT_EQ(file.file_name, "fabric-answer.txt");
  EXPECT_EQ(file.mime_type, "text/plain");
  EXPECT_TRUE(std::string(file.content.begin(), file.content.end()) == over);
  EXPECT_EQ(file.reply_to, second);
  EXPECT_EQ(file.peer, carol);
}

}  // namespace
}  // namespace sorvanel::handlers
