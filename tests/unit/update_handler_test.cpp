#include "handlers/update_handler.hpp"

#include <gtest/gtest.h>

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
      text_message(40, 6, "https://youtu.be/y", me),  // the user's link is a command word
      no_sender,                                      // not a command; chat 30 unwatched
  };
  try {
    run(handle_updates(client, db, {{30, "Thirty"}}, services));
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

TEST(UpdateLoop, AHandlerErrorEndsTheLoop) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {});
  ScriptedMessenger client;
  client.fail_posts_after = 0;
  client.updates = {text_message(30, 1, "/help", client.own_id),
                    text_message(30, 2, "/chatAdd 9", client.own_id)};
  EXPECT_THROW(run(handle_updates(client, db, {}, Services{})), Error);
  EXPECT_EQ(client.updates.size(), 1u);  // the next update was not taken
  EXPECT_TRUE(db.get_chat_ids().empty());
}

}  // namespace
}  // namespace sorvanel::handlers::update_handler
