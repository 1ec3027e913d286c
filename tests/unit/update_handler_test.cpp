#include "handlers/update_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "blocking.hpp"
#include "handlers/you_hander.hpp"
#include "unit/handler_fixture.hpp"

namespace sorvanel::handlers::update_handler {
namespace {

using testing::Posted;
using testing::run;
using testing::ScriptedMessenger;
using testing::TempDir;
using testing::text_message;

TEST(UpdateLoop, WatchedChatTest) {
  Message message = text_message(5, 1, "x");
  EXPECT_TRUE(is_monitored_chat(message, {1, 5, 5}));
  EXPECT_FALSE(is_monitored_chat(message, {}));
  EXPECT_FALSE(is_monitored_chat(message, {-5}));
}

TEST(UpdateLoop, RoutesBySenderAndReadsTheWatchedChatsForEveryMessage) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {});
  Ledger ledger = Ledger::open(dir.path() / "sorvanel.ledger");
  ScriptedMessenger client;
  Services services;
  services.oembed_url = "http://127.0.0.1:1/oembed?url=";  // nothing listens: no video
  const std::int64_t me = client.own_id;

  Message own_in_other_chat = text_message(30, 1, "/help", me);
  own_in_other_chat.outgoing = true;
  Message no_sender = text_message(30, 2, "https://youtu.be/x", std::nullopt);
  client.updates = {
      own_in_other_chat,                              // a command, in an unwatched chat
      text_message(40, 3, "/help", 7),                // someone else: ignored
      std::nullopt,                                   // another kind of update
      text_message(40, 4, "/chatAdd 40", me),         // watch chat 40...
      text_message(40, 5, "https://youtu.be/x", 7),   // ...so this one is handled
      text_message(40, 6, "https://youtu.be/y", me),  // the user's link: not read, no command
      no_sender,                                      // not a command; chat 30 unwatched
  };
  try {
    run(handle_updates(client, db, {{30, "Thirty"}}, services, ledger));
    FAIL() << "the loop ended without an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "update stream ended");
  }
  const std::vector<Posted> posted = {
      {Posted::Edit, 30, 1, std::string(you_hander::help_text)},
      {Posted::Edit, 40, 4, "Enabled AI on 40"},
      {Posted::Send, 40, 0, "Invalid YouTube URL or not a video"},
  };
  EXPECT_EQ(client.posted, posted);
}

// A failure that is no refusal of one answer (here a lost connection) ends that message's work
// only: it is logged, the message is not taken up again, and the next ones are handled.
TEST(UpdateLoop, AFailureEndsThatMessagesWorkOnly) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {});
  Ledger ledger = Ledger::open(dir.path() / "sorvanel.ledger");
  ScriptedMessenger client;
  client.fail_posts_after = 0;
  client.updates = {text_message(30, 1, "/help", client.own_id),
                    text_message(30, 2, "/chatAdd 9", client.own_id)};
  testing::LogCapture log("sorvanel::handlers::update_handler");
  EXPECT_THROW(run(handle_updates(client, db, {}, Services{}, ledger)), Error);
  EXPECT_TRUE(client.updates.empty());
  EXPECT_EQ(db.get_chat_ids(), (std::vector<std::int64_t>{9}));
  EXPECT_NE(log.text().find("ERROR [sorvanel::handlers::update_handler] No answer to message 1 in "
                            "Group 30(30): the connection was lost\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(ledger.finished({30, 1}));
  EXPECT_TRUE(ledger.finished({30, 2}));
}

// Telegram refusing one answer (a channel the account may not post in, a slow mode, a command
// deleted before its edit) loses that answer only: it is logged and the next update is handled.
TEST(UpdateLoop, AChatThatRefusesAnAnswerDoesNotStopTheOthers) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {5, 6, 9});
  Ledger ledger = Ledger::open(dir.path() / "sorvanel.ledger");
  ScriptedMessenger client;
  Services services;
  services.oembed_url = "http://127.0.0.1:1/oembed?url=";  // nothing listens: no video
  std::string long_answer;
  while (long_answer.size() < 5000) long_answer += "word ";
  services.execute_fabric_command =
      [&](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
    co_return long_answer;
  };
  const std::int64_t me = client.own_id;
  client.refusing_chats[5] = {403, "CHAT_WRITE_FORBIDDEN", 0};
  client.refusing_chats[9] = {420, "SLOWMODE_WAIT_300", 1};  // the first part goes through
  client.refused_edits[3] = {400, "MESSAGE_ID_INVALID", 0};
  client.updates = {
      text_message(5, 1, "https://youtu.be/x", 7),  // watched, but may not be written to
      text_message(6, 2, "https://youtu.be/x", 7),  // still answered
      text_message(6, 3, "/help", me),              // deleted before its edit
      text_message(9, 4, "/f -p long", me),         // the second part meets the slow mode
      text_message(6, 5, "/chatAdd 12", me),
  };
  testing::LogCapture log("sorvanel::handlers::update_handler");
  try {
    run(handle_updates(client, db, {}, services, ledger));
    FAIL() << "the loop ended without an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "update stream ended");  // every update was taken
  }
  // Chats do not wait for each other: the answers come in any order.
  ASSERT_EQ(client.posted.size(), 3u);
  auto has = [&](const Posted& p) {
    return std::find(client.posted.begin(), client.posted.end(), p) != client.posted.end();
  };
  EXPECT_TRUE(has(Posted{Posted::Send, 6, 0, "Invalid YouTube URL or not a video"}));
  EXPECT_TRUE(has(Posted{Posted::Edit, 6, 5, "Enabled AI on 12"}));
  // The command message of chat 9, edited into the first part.
  EXPECT_EQ(std::count_if(client.posted.begin(), client.posted.end(),
                          [](const Posted& p) {
                            return p.kind == Posted::Edit && p.chat_id == 9 && p.message_id == 4;
                          }),
            1);
  EXPECT_EQ(db.get_chat_ids(), (std::vector<std::int64_t>{5, 6, 9, 12}));

  const std::string lines = log.text();
  for (const char* line : {
           "ERROR [sorvanel::handlers::update_handler] No answer to message 1 in Group 5(5): "
           "Telegram refused the request: CHAT_WRITE_FORBIDDEN (code 403)\n",
           "ERROR [sorvanel::handlers::update_handler] No answer to message 3 in Group 6(6): "
           "Telegram refused the request: MESSAGE_ID_INVALID (code 400)\n",
           "ERROR [sorvanel::handlers::update_handler] No answer to message 4 in Group 9(9): "
           "Telegram refused the request: SLOWMODE_WAIT_300 (code 420)\n",
       }) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\nin:\n" << lines;
  }
}

// Updates that come one at a time, as from the network: each a little after the last.
class PacedMessenger : public ScriptedMessenger {
 public:
  boost::asio::awaitable<std::optional<Message>> next_update() override {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return co_await ScriptedMessenger::next_update();
  }
};

// "/cancel" replying to a running job stops it: its message says so and it is not taken up
// again, also when the answer of "/cancel" (a quick command's, with its own numbering) ends
// before the stopped job does.
TEST(UpdateLoop, CancelStopsTheJobItRepliesTo) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {});
  Ledger ledger = Ledger::open(dir.path() / "sorvanel.ledger");
  PacedMessenger client;
  Services services;
  services.execute_fabric_command =
      [](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
    auto long_run = [](const std::atomic<bool>& cancelled) {
      while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::string("too late");
    };
    co_return co_await run_blocking(std::move(long_run));
  };
  const std::int64_t me = client.own_id;
  Message cancel = text_message(30, 2, "/cancel", me);
  cancel.reply_to_id = 1;
  client.updates = {text_message(30, 1, "/f -p slow text", me), cancel};
  EXPECT_THROW(run(handle_updates(client, db, {}, services, ledger)), Error);
  const std::vector<Posted> posted = {
      {Posted::Edit, 30, 2, "Cancelled 1 job"},
      {Posted::Edit, 30, 1, "🚫 Cancelled"},
  };
  EXPECT_EQ(client.posted, posted);
  EXPECT_TRUE(ledger.finished({30, 1}));
}

// The main wait drops the loop when an interrupt arrives: the running handler ends at once and
// the blocking work under it is told to stop.
TEST(UpdateLoop, AnInterruptStopsTheRunningWork) {
  namespace asio = boost::asio;
  TempDir dir;
  Database db = testing::make_database(dir.path(), {5});
  Ledger ledger = Ledger::open(dir.path() / "sorvanel.ledger");
  ScriptedMessenger client;
  Message video = text_message(5, 1, "");
  video.media = testing::document("video/mp4", {"bytes"});
  client.updates = {video};
  std::atomic<bool> work_stopped = false;
  Services services;
  services.cache_dir = dir.path() / "cache";
  services.transcribe_media =
      [&](std::filesystem::path, std::string, std::string, Services::TranscriptionProgress,
          Services::LocalTurn) -> asio::awaitable<whisper::MediaTranscript> {
    auto recognition = [&](const std::atomic<bool>& cancelled) {
      while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      work_stopped = true;
      return whisper::only_text("never used");
    };
    co_return co_await run_blocking(std::move(recognition));
  };

  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto executor = co_await asio::this_coro::executor;
    auto interrupt = [](asio::any_io_executor ex) -> asio::awaitable<void> {
      asio::steady_timer timer(ex, std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto [order, interrupt_error, loop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, interrupt(executor), asio::deferred),
            asio::co_spawn(executor, handle_updates(client, db, {}, services, ledger),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return order[0];
  };
  EXPECT_EQ(run(race()), 0u);  // the interrupt came first
  EXPECT_TRUE(work_stopped);
  EXPECT_TRUE(client.posted.empty());
}

}  // namespace
}  // namespace sorvanel::handlers::update_handler
