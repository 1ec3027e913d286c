/*
 * Checks how chat commands are recognised and answered. Small helpers for prefixes, ids and the
 * chat list are called directly, and enabling or disabling a chat is run against a database in a
 * temporary directory. The remaining tests push whole messages through handle_message, with
 * lambdas in Services standing in for the external work and a scripted messenger recording what
 * gets posted. The database and the recorded posts live as long as one test, so earlier commands
 * in a test shape the later answers.
 */
#include "handlers/you_hander.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/fabric.hpp"
#include "unit/handler_fixture.hpp"

namespace sorvanel::handlers::you_hander {
namespace {

using testing::document;
using testing::Posted;
using testing::run;
using testing::ScriptedMessenger;
using testing::TempDir;
using testing::text_message;

TEST(Commands, HelpTextIsTheFiveLines) {
  // The exact size catches a change in the middle lines, which the checks of the start and the end
  // would miss. The text ends without a newline.
  EXPECT_EQ(help_text.size(), 219u);
  EXPECT_TRUE(help_text.starts_with("Getting started:\n        `/ids` - "));
  EXPECT_TRUE(help_text.ends_with("        `/patterns - List available fabric patterns"));
}

TEST(Commands, PieceHelpers) {
  // Slashes and exclamation marks are stripped in any mix, but only from the front, so the slash
  // in "a/b" stays.
  EXPECT_EQ(strip_command_prefix("/!/help"), "help");
  EXPECT_EQ(strip_command_prefix("!!"), "");
  EXPECT_EQ(strip_command_prefix("a/b"), "a/b");

  // The result pairs "is in the list" with the parsed number. "6" parses but is not listed, giving
  // (false, 6), while " 5" and "/5" do not parse at all. Prefixes are not stripped here.
  const std::vector<std::int64_t> ids = {5, -7};
  using Result = std::pair<bool, std::optional<std::int64_t>>;
  EXPECT_EQ(is_chat_id("5", ids), Result(true, 5));
  EXPECT_EQ(is_chat_id("-7", ids), Result(true, -7));
  EXPECT_EQ(is_chat_id("+5", ids), Result(true, 5));
  EXPECT_EQ(is_chat_id("6", ids), Result(false, 6));
  EXPECT_EQ(is_chat_id(" 5", ids), Result(false, std::nullopt));
  EXPECT_EQ(is_chat_id("/5", ids), Result(false, std::nullopt));

  EXPECT_EQ(pretty_print_chat_map({}, 0), "");
  // Entries come out in ascending id order, so -20 precedes 1 although it was given second.
  EXPECT_EQ(pretty_print_chat_map({{1, "Me"}, {-20, "Group"}}, 0), "-20: Group\n1: Me\n");
  // The second argument indents every entry: 2 gives four spaces here.
  EXPECT_EQ(pretty_print_chat_map({{1, "Me"}}, 2), "    1: Me\n");
}

TEST(Commands, EnableAndDisableChat) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {12345});
  // The two long numbers lie one step outside the signed 64-bit range, whose limits are
  // 9223372036854775807 and -9223372036854775808. The trailing space belongs to each answer.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Chat Id Error: cannot parse integer from empty string "},
      {"abc", "Chat Id Error: invalid digit found in string "},
      {"9223372036854775808", "Chat Id Error: number too large to fit in target type "},
      {"-9223372036854775809", "Chat Id Error: number too small to fit in target type "},
  };
  for (const auto& [id, answer] : refused) {
    EXPECT_EQ(enable_chat(db, id), answer);
    EXPECT_EQ(disable_chat(db, id), answer);
  }
  // A refused id must leave the stored list as it was.
  EXPECT_EQ(db.get_chat_ids(), std::vector<std::int64_t>{12345});

  EXPECT_EQ(enable_chat(db, "12345"), "Enabled AI on 12345");
  EXPECT_EQ(enable_chat(db, "+9"), "Enabled AI on 9");
  // Enabling does not check for an existing entry, so 12345 is now stored twice, and "+9" is
  // stored as 9.
  EXPECT_EQ(db.get_chat_ids(), (std::vector<std::int64_t>{12345, 12345, 9}));
  // One disable removes both copies of 12345. Disabling 777, which was never enabled, still
  // answers as if it had been.
  EXPECT_EQ(disable_chat(db, "12345"), "Disabled AI on 12345");
  EXPECT_EQ(disable_chat(db, "777"), "Disabled AI on 777");
  // Parsing the file again proves that the changes reached the disk and not just the object in
  // memory.
  EXPECT_EQ(parse_app_data(testing::read_file(db.file_path())).chat_ids,
            std::vector<std::int64_t>{9});
}

// The command handler with Fabric and the transcription standing in.
class CommandHandler : public ::testing::Test {
 protected:
  CommandHandler() : db_(testing::make_database(dir_.path(), {12345}, "BaseEn")) {
    services_.cache_dir = dir_.path() / "cache";
    services_.download_poll = std::chrono::milliseconds(1);
    // This lambda is a coroutine that reads its capture after it has been started, so the closure
    // must outlive the run. Keeping it in services_ ensures that. The arguments are recorded
    // before the failure check, so failed runs are recorded too.
    services_.execute_fabric_command =
        [this](std::vector<std::string> args) -> boost::asio::awaitable<std::string> {
      fabric_calls_.push_back(args);
      if (fabric_fails_) throw Error("cannot start fabric");
      co_return "fabric says hi";
    };
    services_.patterns = [this]() -> boost::asio::awaitable<std::string> {
      if (fabric_fails_) throw Error("cannot start fabric");
      co_return "summarize\nextract_wisdom\n";
    };
    services_.models = []() -> boost::asio::awaitable<std::string> { co_return "gpt-4o\n"; };
    services_.change_default_model = [](std::string model) -> boost::asio::awaitable<std::string> {
      co_return "default is now " + model;
    };
    // The answer names the file and the model it was handed, which lets a test see both choices in
    // the text.
    services_.transcribe_media = [this](std::filesystem::path path,
                                        std::string model, Services::TranscriptionProgress)
        -> boost::asio::awaitable<std::string> {
      co_return "transcript of " + path.filename().string() + " with " + model;
    };
  }

  // The answer that the command message was edited into, or nothing.
  std::optional<std::string> answer(const Message& message) {
    // Posts from an earlier call would otherwise be taken for this answer. The function returns
    // the first post's text; later parts of a long answer have to be read from client_.posted.
    client_.posted.clear();
    run(handle_message(client_, message, chat_map_, db_, services_));
    if (client_.posted.empty()) return std::nullopt;
    // EXPECT is needed here because the fatal ASSERT macros return void and do not compile in a
    // function that returns a value.
    EXPECT_EQ(client_.posted.front().kind, Posted::Edit);
    EXPECT_EQ(client_.posted.front().message_id, message.id);
    return client_.posted.front().text;
  }
  std::optional<std::string> answer(const std::string& text) {
    return answer(text_message(77, 500, text, client_.own_id));
  }

  // Must stay declared before db_, since members are initialised in declaration order and db_ is
  // built from this directory's path.
  TempDir dir_;
  Database db_;
  ScriptedMessenger client_;
  Services services_;
  ChatMap chat_map_ = {{1000, "Me"}, {77, "Friends"}};
  std::vector<std::vector<std::string>> fabric_calls_;
  // Read at the time of each call, so a test can set it after the fixture is built.
  bool fabric_fails_ = false;
};

TEST_F(CommandHandler, EveryCommandWordLongAndShort) {
  const std::string help(help_text);
  const std::string ids = "77: Friends\n1000: Me\n";
  // The rows run in order on one database: "/wm" answers differently after the model is set, and
  // the second "12345" is silent because the first removed that id. Prefixes are optional, so "a
  // lot of fun" is taken as adding the chat "lot". Case matters: "/l" and "/L" differ and "/Help"
  // is ignored. A listed id counts only when sent bare, not as "/12345".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/help", help},
      {"start", help},
      {"!/help me please", help},
      {"I need help", std::nullopt},
      {"/ids", ids},
      {"chatIds", ids},
      {"/chatAdd 55", "Enabled AI on 55"},
      {"/a 56", "Enabled AI on 56"},
      {"a lot of fun", "Chat Id Error: invalid digit found in string "},
      {"/chatRemove 56", "Disabled AI on 56"},
      {"/r 55", "Disabled AI on 55"},
      {"/chatAdd", "Usage: /chatAdd <id>"},
      {"/chatAdd -100123", "Usage: /chatAdd <id>"},
      {"r", "Usage: /chatRemove <id>"},
      {"/patterns", "summarize\nextract_wisdom\n"},
      {"/l", "summarize\nextract_wisdom\n"},
      {"/models", "gpt-4o\n"},
      {"/L", "gpt-4o\n"},
      {"/changeDefaultModel llama3", "default is now llama3"},
      {"/d llama3", "default is now llama3"},
      {"/d", "Usage: /changeDefaultModel <model>"},
      {"/fabric -p summarize some text", "fabric says hi"},
      {"/f", "fabric says hi"},
      {"/wm", "BaseEn"},
      {"/whisperModel medium", "Set whisper model to: medium"},
      {"/wm", "medium"},
      {"/Help", std::nullopt},
      {"/12345", std::nullopt},
      {"12346", std::nullopt},
      {"12345", "Chat id removed"},
      {"12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(answer(text), expected) << text;

  // Words after the options arrive as one argument, and a bare "/f" still passes a single empty
  // one.
  const std::vector<std::vector<std::string>> fabric = {{"-p", "summarize", "some text"}, {""}};
  EXPECT_EQ(fabric_calls_, fabric);
  // 55 and 56 were added and removed again, and 12345 was removed by sending the id itself.
  EXPECT_TRUE(db_.get_chat_ids().empty());
  EXPECT_EQ(db_.data().whisper_model, "medium");
}

TEST_F(CommandHandler, LogsEveryMessageOfTheUser) {
  // The capture has to exist before the messages are handled.
  testing::LogCapture log("sorvanel::handlers::you_hander");
  answer("/f -p \"my pattern\" the text");
  answer("hello");
  EXPECT_NE(log.text().find("INFO  [sorvanel::handlers::you_hander] Chat:77 parse_command: f "
                            "[\"-p\", \"my pattern\"] the text\n"),
            std::string::npos)
      << log.text();
  // "hello" is no command, yet it is logged, with an empty option list and empty text after it.
  EXPECT_NE(log.text().find("Chat:77 parse_command: hello [] \n"), std::string::npos);
}

TEST_F(CommandHandler, FabricFailures) {
  fabric_fails_ = true;
  EXPECT_EQ(answer("/f -p x y"), "Fabric failed cannot start fabric");
  // Outside the Fabric command the error ends the handler and nothing is answered.
  EXPECT_THROW(answer("/patterns"), Error);
  // answer() clears the posts first, so an empty list shows that the failing call posted nothing.
  EXPECT_TRUE(client_.posted.empty());
}

// A run cut off at Fabric's time limit or output bound wrote only the start of an answer: every
// Fabric command answers it as a failed run instead.
TEST_F(CommandHandler, ACutOffFabricRunIsAFailedRun) {
  const std::string why = "Fabric command stopped after the time limit of 600 s";
  // The co_return is never reached, but it makes the lambda a coroutine, so the exception is
  // raised when the result is awaited rather than at the call.
  auto cut_off = [why]() -> boost::asio::awaitable<std::string> {
    throw fabric::RunCutOff(why);
    co_return "the first half of";
  };
  services_.execute_fabric_command = [cut_off](std::vector<std::string>) { return cut_off(); };
  services_.patterns = cut_off;
  services_.models = cut_off;
  services_.change_default_model = [cut_off](std::string) { return cut_off(); };
  // "/patterns" is answered here, whereas a plain Error from the same service leaves the handler,
  // so the two exception types must stay distinguishable.
  for (const char* command :
       {"/f -p summarize some text", "/f", "/patterns", "/models", "/changeDefaultModel llama3"}) {
    EXPECT_EQ(answer(command), "Fabric failed " + why) << command;
  }
}

TEST_F(CommandHandler, WhisperTranscribesTheRepliedToDocument) {
  Message video = text_message(77, 40, "");
  video.media = document("video/mp4", {"bytes"});
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  Message photo = text_message(77, 42, "");
  photo.media = Media{};
  photo.media->kind = MediaKind::photo;
  client_.earlier_messages = {
      {40, video}, {41, voice}, {42, photo}, {43, text_message(77, 43, "hi")}};

  auto whisper = [&](const char* text, std::optional<std::int32_t> reply_to) {
    Message command = text_message(77, 500, text, client_.own_id);
    command.reply_to_id = reply_to;
    return answer(command);
  };
  // The file name is built from chat id, message id and an extension matching the document's type,
  // so message 40 in chat 77 becomes message-77-40.mp4.
  EXPECT_EQ(whisper("/w", 40), "transcript of message-77-40.mp4 with BaseEn");
  EXPECT_EQ(whisper("/w medium", 41), "transcript of message-77-41.ogg with medium");
  EXPECT_EQ(db_.data().whisper_model, "BaseEn");  // the model named in /w is for one run
  // A photo, a plain text, an id with no message and no reply at all share one answer.
  for (const std::optional<std::int32_t> reply_to :
       {std::optional<std::int32_t>(42), {43}, {99}, {}}) {
    EXPECT_EQ(whisper("/whisper", reply_to), "Message has no audio");
  }
  // A failed fetch of the replied-to message reads the same as one without audio.
  client_.fail_replied_fetch = true;
  EXPECT_EQ(whisper("/w", 40), "Message has no audio");
}

// While /w runs, its message shows the progress: on change only, then the answer.
TEST_F(CommandHandler, WhisperShowsItsProgressUntilTheAnswer) {
  using namespace std::chrono_literals;
  // The stub holds 0% and 40% for about 45 ms each, longer than two intervals, so unchanged values
  // get a chance to be posted twice.
  services_.progress_interval = 20ms;
  services_.transcribe_media = [](std::filesystem::path, std::string,
                                  Services::TranscriptionProgress progress)
      -> boost::asio::awaitable<std::string> {
    // Waiting on the coroutine's own executor suspends instead of blocking, which lets the
    // progress edits run in between.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (const int percent : {0, 0, 0, 40, 40, 40, 80, 80}) {
      progress(percent);
      timer.expires_after(15ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return "the transcript";
  };
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  client_.earlier_messages = {{41, voice}};
  Message command = text_message(77, 500, "/w", client_.own_id);
  command.reply_to_id = 41;
  client_.posted.clear();
  // Called directly because answer() would return the first post, which here is a progress text.
  run(handle_message(client_, command, chat_map_, db_, services_));

  // The number of edits depends on timing, so just a minimum is required: one progress text and
  // the answer. It also guards the back() call below.
  ASSERT_GE(client_.posted.size(), 2u);
  EXPECT_EQ(client_.posted.back().text, "the transcript");
  for (std::size_t i = 0; i < client_.posted.size(); ++i) {
    const Posted& p = client_.posted[i];
    EXPECT_EQ(p.kind, Posted::Edit);
    EXPECT_EQ(p.message_id, 500);
    // The last post is the transcript, already checked above, so the progress checks stop before
    // it.
    if (i + 1 == client_.posted.size()) break;
    EXPECT_TRUE(p.text == "Transcribing… 0%" || p.text == "Transcribing… 40%" ||
                p.text == "Transcribing… 80%")
        << p.text;
    if (i > 0) {
      EXPECT_NE(p.text, client_.posted[i - 1].text);
    }
  }
}

TEST_F(CommandHandler, LongAnswersEditThenReply) {
  // The line has 24 characters, so the loop stops at exactly 9000. Two messages of 4096 hold 8192,
  // which makes a third necessary.
  std::string long_output;
  while (long_output.size() < 9000) long_output += "a line of fabric output\n";
  services_.execute_fabric_command =
      [&](std::vector<std::string>) -> boost::asio::awaitable<std::string> {
    co_return long_output;
  };
  answer("/f x");
  ASSERT_EQ(client_.posted.size(), 3u);
  EXPECT_EQ(client_.posted[1].kind, Posted::Send);
  EXPECT_EQ(client_.posted[1].message_id, 500);  // a reply to the command message
  // The third part also replies to the command, not to the part before it.
  EXPECT_EQ(client_.posted[2].message_id, 500);

  // A text of exactly 4096 characters still fits into the single edit.
  std::string exact(4096, 'x');
  services_.execute_fabric_command =
      [&](std::vector<std::string>) -> boost::asio::awaitable<std::string> { co_return exact; };
  answer("/f x");
  EXPECT_EQ(client_.posted.size(), 1u);

  // With the first post failing, the error leaves handle_message instead of being swallowed.
  client_.fail_posts_after = 0;
  EXPECT_THROW(answer("/help"), Error);
}

}  // namespace
}  // namespace sorvanel::handlers::you_hander
