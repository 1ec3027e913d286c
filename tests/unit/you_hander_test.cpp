/*
 * Checks how the user's own messages are recognised as commands, run and answered. The first tests
 * call the parsing helpers, read_message and read_command directly; the later ones go through a
 * fixture that hands one message to handle_message, with a scripted messenger, a database in a
 * temporary directory and coroutine fakes for Fabric and transcription. A recognised command is
 * logged and run, and its answer is edited into the command message, followed by replies or a file
 * where one message is not enough. No posts at all means that the message was left as written. The
 * fixture's database, services and chat map last for one test, so steps inside a test build on
 * each other, while the list of posts is emptied before each call of answer().
 */
#include "handlers/you_hander.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fabric/fabric.hpp"
#include "unit/handler_fixture.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel::handlers::you_hander {
namespace {

using testing::document;
using testing::Posted;
using testing::run;
using testing::ScriptedMessenger;
using testing::TempDir;
using testing::text_message;

// Pins the help text by its byte count, its first line and its last, so a change to the wording
// has to be repeated here. The text ends without a line break.
TEST(Commands, HelpTextIsTheFiveLines) {
  EXPECT_EQ(help_text.size(), 219u);
  EXPECT_TRUE(help_text.starts_with("Getting started:\n        `/ids` - "));
  EXPECT_TRUE(help_text.ends_with("        `/patterns - List available fabric patterns"));
}

TEST(Commands, PieceHelpers) {
  // The prefix is a run of "/", "!" and white space in any mix, removed from the front only:
  // "/!/help" loses three characters, while the slash inside "a/b" stays because a letter comes
  // before it. A text made of nothing but prefix becomes empty.
  EXPECT_EQ(strip_command_prefix("/!/help"), "help");
  EXPECT_EQ(strip_command_prefix("!!"), "");
  EXPECT_EQ(strip_command_prefix("a/b"), "a/b");
  EXPECT_EQ(strip_command_prefix("/ !\t\nhelp me"), "help me");
  EXPECT_EQ(strip_command_prefix("  help"), "help");

  // Saved Messages is the chat of kind user whose id equals the user's own. Both parts are needed,
  // since an equal id alone would also match a group.
  Chat saved;
  saved.kind = ChatKind::user;
  saved.id = 1000;
  EXPECT_TRUE(is_saved_messages(saved, 1000));
  EXPECT_FALSE(is_saved_messages(saved, 1003));
  saved.kind = ChatKind::group;  // a basic group whose id happens to be the user's
  EXPECT_FALSE(is_saved_messages(saved, 1000));

  // is_chat_id returns two things: whether the number is in the list, and the number itself if the
  // text parses. "6" parses but is not listed, so it gives false with 6. A leading "+" is
  // accepted, but a blank or a "/" in front makes the parse fail, because this helper strips
  // nothing.
  const std::vector<std::int64_t> ids = {5, -7};
  using Result = std::pair<bool, std::optional<std::int64_t>>;
  EXPECT_EQ(is_chat_id("5", ids), Result(true, 5));
  EXPECT_EQ(is_chat_id("-7", ids), Result(true, -7));
  EXPECT_EQ(is_chat_id("+5", ids), Result(true, 5));
  EXPECT_EQ(is_chat_id("6", ids), Result(false, 6));
  EXPECT_EQ(is_chat_id(" 5", ids), Result(false, std::nullopt));
  EXPECT_EQ(is_chat_id("/5", ids), Result(false, std::nullopt));

  // Entries come out in ascending order of id, so -20 stands before 1, each with its own line
  // break, and an empty map gives an empty string. The second argument is the indent level: 2 puts
  // four blanks before the entry.
  EXPECT_EQ(pretty_print_chat_map({}, 0), "");
  EXPECT_EQ(pretty_print_chat_map({{1, "Me"}, {-20, "Group"}}, 0), "-20: Group\n1: Me\n");
  EXPECT_EQ(pretty_print_chat_map({{1, "Me"}}, 2), "    1: Me\n");
}

TEST(Commands, EnableAndDisableChat) {
  TempDir dir;
  Database db = testing::make_database(dir.path(), {12345});
  // Texts that cannot become a 64-bit id, each with its exact answer, trailing blank included. The
  // two long numbers lie one step outside the range of std::int64_t: its largest value is
  // 9223372036854775807 and its smallest -9223372036854775808.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Chat Id Error: cannot parse integer from empty string "},
      {"abc", "Chat Id Error: invalid digit found in string "},
      {"9223372036854775808", "Chat Id Error: number too large to fit in target type "},
      {"-9223372036854775809", "Chat Id Error: number too small to fit in target type "},
  };
  // Enabling and disabling share the same parse errors, so both are tried with each text.
  for (const auto& [id, answer] : refused) {
    EXPECT_EQ(enable_chat(db, id), answer);
    EXPECT_EQ(disable_chat(db, id), answer);
  }
  // A refused id must leave the stored list as it was, here with the one chat the database started
  // with.
  EXPECT_EQ(db.get_chat_ids(), std::vector<std::int64_t>{12345});

  // Enabling does not look for duplicates: 12345 is appended although it is already there, so the
  // list holds it twice. "+9" is stored, and answered, as plain 9.
  EXPECT_EQ(enable_chat(db, "12345"), "Enabled AI on 12345");
  EXPECT_EQ(enable_chat(db, "+9"), "Enabled AI on 9");
  EXPECT_EQ(db.get_chat_ids(), (std::vector<std::int64_t>{12345, 12345, 9}));
  // Disabling removes all copies of an id: both entries of 12345 go in one call. An id that was
  // not listed, such as 777, gets the same answer as one that was.
  EXPECT_EQ(disable_chat(db, "12345"), "Disabled AI on 12345");
  EXPECT_EQ(disable_chat(db, "777"), "Disabled AI on 777");
  // Read back from the file rather than from memory, which shows that the changes were also
  // written to disk.
  EXPECT_EQ(parse_app_data(testing::read_file(db.file_path())).chat_ids,
            std::vector<std::int64_t>{9});
}

// The command rule, as read_message applies it to the user's own messages: the word of a
// command is the whole first word, a forwarded message is never a command, and in Saved
// Messages a text without "/" or "!" is a command only when it is one whole. What is no
// command is not logged.
TEST(Commands, TheCommandRule) {
  TempDir dir;
  const Database db = testing::make_database(dir.path(), {12345});
  // The rule depends on the kind of place a message was written in, so each case names one: a
  // contact's chat, a group or the user's own Saved Messages.
  enum Where { contact, group, saved };
  // One text, the place it is written in and the command word expected from it. The forwarded flag
  // comes last and defaults to false, so only the forwarded cases spell it out.
  struct Case {
    const char* text;
    Where where;
    std::optional<const char*> cmd;  // nothing: no command
    bool forwarded = false;
  };
  // The cases work in pairs that differ in one respect. "a 12345" is a command in Saved Messages
  // but "a 12345 and more" is a note, since text is left over after the id; "12345" is a command
  // there because that chat is watched, while "12346" is not. With a prefix the leftover no longer
  // matters: "!a reminder: call the bank at 9" is read as the command "a", and whether its
  // argument makes sense is left to the command itself.
  const Case cases[] = {
      // The user's ordinary messages to others are not read.
      {"a bit late, sorry", contact, std::nullopt},
      {"(ids) are in the spreadsheet", contact, std::nullopt},
      {"help me carry the boxes tomorrow?", contact, std::nullopt},
      {"start without me", group, std::nullopt},
      {"w/e, see you there", contact, std::nullopt},
      {"12345", contact, std::nullopt},
      {" /help", contact, std::nullopt},
      {"😂 help", group, std::nullopt},
      {"", contact, std::nullopt},
      // A "/" or "!" and a word that only begins with a command word: no command.
      {"/r/linux has a thread on this", contact, std::nullopt},
      {"/w/e I will be late", contact, std::nullopt},
      {"/d-day is Tuesday", group, std::nullopt},
      {"/f*** this traffic", contact, std::nullopt},
      {"!!! I got the job, do not tell anyone", contact, std::nullopt},
      {"/(ids) are in the spreadsheet", contact, std::nullopt},
      {"!😂 help", contact, std::nullopt},
      {"/helpme", contact, std::nullopt},
      {"/Help", contact, std::nullopt},
      {"/12345", contact, std::nullopt},
      {"/", contact, std::nullopt},
      // Commands there begin with "/" or "!"; what follows the word is the command's.
      {"/help", contact, "help"},
      {"!help", group, "help"},
      {"//ids", contact, "ids"},
      {"/ help", contact, "help"},
      {"!/ \tids", contact, "ids"},
      {"/help me please", contact, "help"},
      {"/r linux", contact, "r"},
      {"/w\nthe second line", contact, "w"},
      {"/chatAdd", group, "chatAdd"},
      // Forwarded: someone else's words, in any chat.
      {"/help", contact, std::nullopt, true},
      {"/chatAdd 55", group, std::nullopt, true},
      {"help me with the boxes", saved, std::nullopt, true},
      {"help", saved, std::nullopt, true},
      {"12345", saved, std::nullopt, true},
      {"/help", saved, std::nullopt, true},
      // In Saved Messages the "/" or "!" may be left out for a whole command...
      {"help", saved, "help"},
      {"start", saved, "start"},
      {"  help", saved, "help"},
      {"help \n", saved, "help"},
      {"ids", saved, "ids"},
      {"a 12345", saved, "a"},
      {"chatRemove -100123", saved, "chatRemove"},
      {"r", saved, "r"},
      {"wm medium", saved, "wm"},
      {"whisper", saved, "whisper"},
      {"srt large-v3", saved, "srt"},
      {"wl de", saved, "wl"},
      {"d llama3", saved, "d"},
      {"f", saved, "f"},
      {"f -p summarize the text", saved, "f"},
      {"l", saved, "l"},
      {"L", saved, "L"},
      {"jobs", saved, "jobs"},
      {"c", saved, "c"},
      // ...and the bare id of a watched chat unwatches it...
      {"12345", saved, "12345"},
      // ...while anything else there is a note.
      {"help me remember the dates", saved, std::nullopt},
      {"r u there?", saved, std::nullopt},
      {"a reminder: call the bank at 9", saved, std::nullopt},
      {"a 12345 and more", saved, std::nullopt},
      {"start without me", saved, std::nullopt},
      {"wm medium please", saved, std::nullopt},
      {"f this traffic", saved, std::nullopt},
      {"f - a dash", saved, std::nullopt},
      {"c you later", saved, std::nullopt},
      {"help\nthe list for Monday", saved, std::nullopt},
      {"w/e, see you there", saved, std::nullopt},
      {"12346", saved, std::nullopt},
      {"😂 help", saved, std::nullopt},
      {"", saved, std::nullopt},
      // With "/" or "!" it is read there as anywhere else.
      {"/help me please", saved, "help"},
      {"!a reminder: call the bank at 9", saved, "a"},
      {"/12345", saved, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in a failure report, since all cases share the assertions below and several
    // texts occur in more than one place.
    SCOPED_TRACE(std::string(c.text) + (c.where == saved ? " in Saved Messages" : " elsewhere") +
                 (c.forwarded ? ", forwarded" : ""));
    // 1000 is the user's own id, which makes that chat Saved Messages; 1003 is a contact and 77 a
    // group. The sender is 1000 in all three, as only the user's own messages are of interest
    // here.
    const std::int64_t chat = c.where == saved ? 1000 : c.where == contact ? 1003 : 77;
    Message message = text_message(chat, 600, c.text, 1000);
    // Saved Messages has the kind user as well, so it differs from the contact's chat by its id
    // alone.
    message.chat.kind = c.where == group ? ChatKind::group : ChatKind::user;
    message.forwarded = c.forwarded;
    // A fresh capture for each case keeps the log line of one command from being taken for that of
    // the next.
    testing::LogCapture log("sorvanel::handlers::you_hander");
    const std::optional<ReadCommand> read = read_message(message, 1000, db);
    // Has to be ASSERT: read is dereferenced further down, and a case that expected a command but
    // got none must stop before that.
    ASSERT_EQ(read.has_value(), c.cmd.has_value());
    // Rejected text must leave no trace in the log, because it may be a private message to someone
    // else.
    if (!read) {
      EXPECT_EQ(log.text(), "");
      continue;
    }
    EXPECT_EQ(read->parsed.cmd, *c.cmd);
    // The logged word is the one the user typed, not the long name: "/r linux" is logged as "r".
    // For the bare id of a watched chat the id itself takes the place of the word.
    EXPECT_NE(log.text().find("Chat:" + std::to_string(chat) + " parse_command: " + *c.cmd),
              std::string::npos)
        << log.text();
  }
  // What is read is parsed as before.
  const ParsedCommand fabric{"f", {"-p", "my pattern"}, "the text"};
  // The second argument tells whether the text comes from Saved Messages and the third lists the
  // watched chats. A quoted option value stays one option without its quotes, and the result is
  // the same with the prefix as without it where leaving it out is allowed.
  EXPECT_EQ(read_command("/f -p \"my pattern\" the text", false, {})->parsed, fabric);
  EXPECT_EQ(read_command("f -p \"my pattern\" the text", true, {})->parsed, fabric);
  // The id after "a" lands among the options and not in the text, which is empty here.
  EXPECT_EQ(read_command("a 55", true, {})->parsed, (ParsedCommand{"a", {"55"}, ""}));
}

// The table tells quick commands from jobs, long words from short ones, and names each job's
// command as its short word.
TEST(Commands, EachCommandIsQuickOrAJob) {
  // Long name and short word of each job. The short word carries its "/" because command_word
  // returns it that way, while the name in the table has none.
  const std::pair<const char*, const char*> jobs[] = {
      {"whisper", "/w"},  {"subtitles", "/srt"}, {"fabric", "/f"},
      {"patterns", "/l"}, {"models", "/L"},      {"changeDefaultModel", "/d"},
  };
  for (const auto& [name, word] : jobs) {
    // Both spellings must lead to the same table entry, so typing "/w" still gives the name
    // "whisper", and typing "/whisper" still gives the word "/w".
    for (const std::string& text : {"/" + std::string(name), std::string(word)}) {
      const std::optional<ReadCommand> read = read_command(text, false, {});
      ASSERT_TRUE(read) << text;
      EXPECT_EQ(read->command->kind, CommandKind::job) << text;
      EXPECT_EQ(read->command->name, name) << text;
      EXPECT_EQ(command_word(*read->command), word) << text;
    }
  }
  // The quick commands in both spellings. Only their kind is checked, not their names.
  for (const char* text :
       {"/help", "/start", "/ids", "/chatIds", "/chatAdd", "/a", "/chatRemove", "/r",
        "/whisperModel", "/wm", "/whisperLanguage", "/wl", "/jobs", "/j", "/cancel", "/c"}) {
    const std::optional<ReadCommand> read = read_command(text, false, {});
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->command->kind, CommandKind::quick) << text;
  }
  // A bare chat id has no command word, yet it is read as a command with an entry of its own, and
  // that entry is quick. It needs Saved Messages and the id in the list, hence the last two
  // arguments.
  EXPECT_EQ(read_command("12345", true, {12345})->command->kind, CommandKind::quick);
}

// The command handler with Fabric and the transcription standing in.
class CommandHandler : public ::testing::Test {
 protected:
  // Every test starts with chat 12345 watched and the model "BaseEn". The database lives in dir_,
  // which must therefore exist before db_ is set up.
  CommandHandler() : db_(testing::make_database(dir_.path(), {12345}, "BaseEn")) {
    // Downloads go below the temporary directory too, so tests do not share cached media.
    services_.cache_dir = dir_.path() / "cache";
    services_.execute_fabric_command =
        [this](std::vector<std::string> args) -> boost::asio::awaitable<std::string> {
      // The call is recorded before the failure is raised, so a failing run would still show up in
      // fabric_calls_. The flag is read at the time of the call, which lets a test switch failure
      // on after the fixture is built.
      fabric_calls_.push_back(args);
      if (fabric_fails_) throw Error("cannot start fabric");
      co_return "fabric says hi";
    };
    // Fails on the same flag as the fake above, but leaves no record: fabric_calls_ holds runs of
    // the fabric command and not listings of patterns.
    services_.patterns = [this]() -> boost::asio::awaitable<std::string> {
      if (fabric_fails_) throw Error("cannot start fabric");
      co_return "summarize\nextract_wisdom\n";
    };
    services_.models = []() -> boost::asio::awaitable<std::string> { co_return "gpt-4o\n"; };
    services_.change_default_model = [](std::string model) -> boost::asio::awaitable<std::string> {
      co_return "default is now " + model;
    };
    // The transcript spells out the file name, model and language it was given, so a test can tell
    // from the answer alone what the handler passed on. The progress callback and the local turn
    // are ignored here.
    services_.transcribe_media =
        [](std::filesystem::path path, std::string model, std::string language,
           Services::TranscriptionProgress,
           Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
      co_return whisper::only_text("transcript of " + path.filename().string() + " with " + model +
                                   " in " + language);
    };
  }

  // The answer that the command message was edited into, or nothing.
  std::optional<std::string> answer(const Message& message) {
    // Dropped first, so that what is in posted afterwards belongs to this one message. Tests rely
    // on this when they count posts after a call.
    client_.posted.clear();
    run(handle_message(client_, message, client_.own_id, chat_map_, db_, services_));
    // Nothing posted means that the message was not a command or that the command had no answer to
    // give; both come back as nothing.
    if (client_.posted.empty()) return std::nullopt;
    // The first post must be an edit of the command message itself. Later posts, such as replies
    // or a file, are not looked at here and are left in client_.posted for the test to check.
    EXPECT_EQ(client_.posted.front().kind, Posted::Edit);
    EXPECT_EQ(client_.posted.front().message_id, message.id);
    return client_.posted.front().text;
  }
  // The answer to `text` written in Saved Messages, where the "/" is optional.
  std::optional<std::string> answer(const std::string& text) { return answer(saved_message(text)); }
  // Own id as chat, own id as sender and the kind user are together what makes a message count as
  // written in Saved Messages.
  Message saved_message(const std::string& text) {
    Message m = text_message(client_.own_id, 500, text, client_.own_id);
    m.chat.kind = ChatKind::user;
    m.chat.name = "Me";
    return m;
  }
  // `text` written by the user to a contact.
  Message to_contact(const std::string& text) {
    // The user is still the sender; only the chat differs from a saved message, so a different
    // outcome is due to the place alone.
    Message m = text_message(1003, 600, text, client_.own_id);
    m.chat.kind = ChatKind::user;
    m.chat.name = "Carol";
    return m;
  }

  // Declared before db_ on purpose: members are built in order of declaration, and the database
  // needs the directory's path. Destruction runs the other way round, so the directory goes after
  // the database.
  TempDir dir_;
  Database db_;
  ScriptedMessenger client_;
  Services services_;
  // What "/ids" lists. It is separate from the watched chats in the database: 12345 is watched but
  // does not appear here.
  ChatMap chat_map_ = {{1000, "Me"}, {77, "Friends"}};
  std::vector<std::vector<std::string>> fabric_calls_;
  bool fabric_fails_ = false;
};

TEST_F(CommandHandler, EveryCommandWordLongAndShort) {
  const std::string help(help_text);
  // Sorted by id and not by name, so 77 comes before 1000.
  const std::string ids = "77: Friends\n1000: Me\n";
  // The cases run in order on one database, and later ones depend on earlier ones. "/wm" answers
  // "BaseEn" first and "medium" after the change, "/wl" still says "original" after "klingon" was
  // refused, and the second "12345" gets no answer because the first one removed the chat. The
  // expected list for "klingon" writes out the first 31 characters, up to and including "de, ",
  // and takes the rest from the language list, so only the head of the list is pinned here.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/help", help},
      {"start", help},
      {"!/help me please", help},
      {"I need help", std::nullopt},
      {"/ids", ids},
      {"chatIds", ids},
      {"/chatAdd 55", "Enabled AI on 55"},
      {"/a 56", "Enabled AI on 56"},
      {"/a lot of fun", "Chat Id Error: invalid digit found in string "},
      {"a lot of fun", std::nullopt},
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
      {"/wl", "english"},
      {"/whisperLanguage Original", "Set transcript language to: original"},
      {"/wl klingon",
       "Unknown transcript language \"klingon\". Accepted values: english, original, en, zh, de, " +
           whisper::transcript_language_list().substr(31)},
      {"/wl", "original"},
      {"/jobs", std::nullopt},  // no one runs jobs here
      {"/cancel", std::nullopt},
      {"/Help", std::nullopt},
      {"/12345", std::nullopt},
      {"12346", std::nullopt},
      {"12345", "Chat id removed"},
      {"12345", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(answer(text), expected) << text;

  // Words after the options reach Fabric joined as one argument, "some text". "/f" with no text
  // and no reply still passes one argument, the empty one.
  const std::vector<std::vector<std::string>> fabric = {{"-p", "summarize", "some text"}, {""}};
  EXPECT_EQ(fabric_calls_, fabric);
  // 55 and 56 were added and removed by commands, and 12345 went with its bare id, so nothing is
  // left.
  EXPECT_TRUE(db_.get_chat_ids().empty());
  EXPECT_EQ(db_.data().whisper_model, "medium");
  EXPECT_EQ(db_.data().transcript_language, "original");
}

TEST_F(CommandHandler, LogsEveryCommandItReads) {
  // Captures across all four messages, so the count at the end also covers lines that should not
  // be there.
  testing::LogCapture log("sorvanel::handlers::you_hander");
  answer(text_message(77, 500, "/f -p \"my pattern\" the text", client_.own_id));
  answer("wm");
  answer("hello");
  answer(text_message(77, 501, "!(ids)", client_.own_id));
  const std::string text = log.text();
  // The full format of a log line: chat, word, options as a quoted list, then the text. It is
  // compared up to the line break, so nothing may follow the text.
  EXPECT_NE(text.find("INFO  [sorvanel::handlers::you_hander] Chat:77 parse_command: f "
                      "[\"-p\", \"my pattern\"] the text\n"),
            std::string::npos)
      << text;
  // With no options and no text the brackets stay empty and the blank before the missing text
  // remains.
  EXPECT_NE(text.find("Chat:1000 parse_command: wm [] \n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // "hello" and "!(ids)": none
}

// "/jobs" and "/cancel" answer what the job runner says.
TEST_F(CommandHandler, JobsAndCancelAskTheJobRunner) {
  std::vector<std::int32_t> cancelled_for;
  // Without these two callbacks "/jobs" and "/cancel" get no answer at all; with them, the
  // returned string is the answer.
  services_.list_jobs = [] { return std::string("No jobs"); };
  // Receives the whole command message, because the reply it carries can say which job is meant.
  // The id is recorded as 0 when there is no reply.
  services_.cancel_jobs = [&](const Message& command) {
    cancelled_for.push_back(command.reply_to_id.value_or(0));
    return std::string("Nothing to cancel");
  };
  EXPECT_EQ(answer("/jobs"), "No jobs");
  EXPECT_EQ(answer("j"), "No jobs");
  Message cancel = text_message(77, 501, "/c", client_.own_id);
  cancel.reply_to_id = 41;
  EXPECT_EQ(answer(cancel), "Nothing to cancel");
  EXPECT_EQ(answer("cancel"), "Nothing to cancel");
  // The first "/c" replied to message 41 and the second was no reply. "/jobs" and "j" have added
  // nothing.
  EXPECT_EQ(cancelled_for, (std::vector<std::int32_t>{41, 0}));
}

// SORVANEL_LOG_CONTENT=off: a command is logged by its word, the sizes of its parts and the
// message's id, without its options or text.
TEST_F(CommandHandler, WithoutContentInTheLogCommandsAreLoggedBySize) {
  services_.log_content = false;
  testing::LogCapture log("sorvanel::handlers::you_hander");
  answer(text_message(77, 500, "/f -p \"my pattern\" the text", client_.own_id));
  // "-p" and "my pattern" count as two options, and "the text" is 8 bytes long. The message id 500
  // lets a reader find the command in the chat without its words being in the log.
  EXPECT_NE(log.text().find("Chat:77 parse_command: f (options: 2, text: 8 bytes, message 500)\n"),
            std::string::npos)
      << log.text();
  for (const char* content : {"my pattern", "the text"}) {
    EXPECT_EQ(log.text().find(content), std::string::npos) << content;
  }
}

// What the user writes to someone else without "/" or "!", or with a word that merely begins
// like a command, stays as written and unlogged: it is a private message, no command. So do
// notes in Saved Messages and forwarded messages anywhere.
TEST_F(CommandHandler, OnlyCommandsAreRead) {
  // One capture for all the loops below. It is checked before the real commands further down,
  // which do log.
  testing::LogCapture log("sorvanel::handlers::you_hander");
  for (const char* text :
       {"a bit late, sorry", "(ids) are in the spreadsheet", "help me carry the boxes tomorrow?",
        "start without me", "w/e, see you there", "12345", "😂 help",
        "/r/linux has a thread on this", "/w/e I will be late", "/d-day is Tuesday",
        "/f*** this traffic", "!!! I got the job, do not tell anyone"}) {
    // Each text goes to a contact and then to chat 77, since neither place may treat it as a
    // command.
    EXPECT_EQ(answer(to_contact(text)), std::nullopt) << text;
    Message in_group = text_message(77, 501, text, client_.own_id);
    EXPECT_EQ(answer(in_group), std::nullopt) << text;
  }
  for (const char* note : {"a reminder: call the bank at 9", "help me remember the dates",
                           "r u there?", "12346", "😂 help"}) {
    EXPECT_EQ(answer(note), std::nullopt) << note;
  }
  // Each of these would be a command or a note in Saved Messages if the user had written it.
  // Forwarded, they are ignored there and with a contact alike, even "/help" with its prefix.
  for (const char* text : {"help me with the boxes", "12345", "/help"}) {
    Message forwarded = saved_message(text);
    forwarded.forwarded = true;
    EXPECT_EQ(answer(forwarded), std::nullopt) << text;
    forwarded = to_contact(text);
    forwarded.forwarded = true;
    EXPECT_EQ(answer(forwarded), std::nullopt) << text;
  }
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(fabric_calls_.empty());
  EXPECT_EQ(db_.get_chat_ids(), std::vector<std::int64_t>{12345});  // "12345" was not read

  // The counterpart to the loops above: the same fixture does answer real commands, so the silence
  // before was not due to the setup.
  EXPECT_EQ(answer(to_contact("/help")), std::string(help_text));
  EXPECT_EQ(answer(to_contact("!chatAdd 55")), "Enabled AI on 55");
  EXPECT_EQ(answer(to_contact("/12345")), std::nullopt);  // the whole text is no id
  EXPECT_EQ(answer("help"), std::string(help_text));
  EXPECT_EQ(answer("/a 56"), "Enabled AI on 56");
  EXPECT_EQ(answer("a 57"), "Enabled AI on 57");
  // New chats are appended in the order of the commands, 55, 56, 57, behind the one that was there
  // from the start.
  EXPECT_EQ(db_.get_chat_ids(), (std::vector<std::int64_t>{12345, 55, 56, 57}));
  // In Saved Messages a bare id of a watched chat still unwatches it.
  EXPECT_EQ(answer("12345"), "Chat id removed");
  EXPECT_EQ(db_.get_chat_ids(), (std::vector<std::int64_t>{55, 56, 57}));
}

TEST_F(CommandHandler, FabricFailures) {
  fabric_fails_ = true;
  // The fabric command catches the error and makes it the answer, with the error's text after
  // "Fabric failed ".
  EXPECT_EQ(answer("/f -p x y"), "Fabric failed cannot start fabric");
  // Outside the Fabric command the error ends the handler and nothing is answered.
  EXPECT_THROW(answer("/patterns"), Error);
  // answer() emptied the list before the handler threw, so this says that the failed "/patterns"
  // posted nothing, not merely that nothing was ever posted.
  EXPECT_TRUE(client_.posted.empty());
}

// "/f" without a text of its own works on the message it replies to; its own text wins, and
// without a usable reply Fabric gets the empty text.
TEST_F(CommandHandler, FabricWorksOnTheRepliedToMessage) {
  // Has a caption as well as speech. The expected argument below is the transcript, so the speech
  // wins over the caption.
  Message voice = text_message(77, 41, "caption");
  voice.media = document("audio/ogg", {"bytes"});
  voice.media->document->voice = true;
  Message photo = text_message(77, 42, "look at this");
  // A photo has nothing to transcribe, so its caption serves as the text.
  photo.media = Media{};
  photo.media->kind = MediaKind::photo;
  Message long_voice = voice;
  long_voice.id = 45;
  // The duration is in seconds: 121 * 60 is 7260, one minute over the limit of 120 minutes.
  long_voice.media->document->audio_duration = 121 * 60;
  // What the messenger finds when a reply is followed, by message id. 99 is left out on purpose: a
  // case below replies to it to stand for a message that cannot be found.
  client_.earlier_messages = {{41, voice},
                              {42, photo},
                              {43, text_message(77, 43, "a long story")},
                              {44, text_message(77, 44, "")},
                              {45, long_voice}};
  struct Case {
    const char* command;
    std::optional<std::int32_t> reply_to;
    std::vector<std::string> arguments;
  };
  // The last argument is the text Fabric works on and the ones before it are the options. "/f"
  // alone on message 43 therefore gives a single argument, and a reply that is empty, not found or
  // absent gives an empty last argument instead of leaving it out.
  const Case cases[] = {
      {"/f -p summarize",
       41,
       {"-p", "summarize", "transcript of message-77-41.ogg with BaseEn in english"}},
      {"/f -p summarize", 42, {"-p", "summarize", "look at this"}},
      {"/f -p summarize", 43, {"-p", "summarize", "a long story"}},
      {"/f", 43, {"a long story"}},
      {"/f -p summarize my own words", 43, {"-p", "summarize", "my own words"}},
      {"/f -p summarize", 44, {"-p", "summarize", ""}},
      {"/f -p summarize", 99, {"-p", "summarize", ""}},
      {"/f -p summarize", std::nullopt, {"-p", "summarize", ""}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the comparison below also shows that Fabric ran exactly once.
    fabric_calls_.clear();
    Message command = text_message(77, 500, c.command, client_.own_id);
    command.reply_to_id = c.reply_to;
    EXPECT_EQ(answer(command), "fabric says hi") << c.command;
    EXPECT_EQ(fabric_calls_, std::vector<std::vector<std::string>>{c.arguments}) << c.command;
  }
  // Speech that cannot be transcribed answers why, and Fabric does not run.
  fabric_calls_.clear();
  Message command = text_message(77, 500, "/f -p summarize", client_.own_id);
  // Unlike a missing reply, a refused transcription is an answer in itself. Running Fabric on the
  // empty text would hide the reason from the user.
  command.reply_to_id = 45;
  EXPECT_EQ(answer(command),
            "🚫 Not transcribed: the media lasts 121 minutes, over the limit of 120 minutes "
            "(SORVANEL_TRANSCRIBE_MAX_MINUTES)");
  EXPECT_TRUE(fabric_calls_.empty());

  // A fetch that fails counts as no reply: message 43 has text, but Fabric gets the empty one and
  // the command still succeeds.
  client_.fail_replied_fetch = true;
  command.reply_to_id = 43;
  EXPECT_EQ(answer(command), "fabric says hi");
  EXPECT_EQ(fabric_calls_, (std::vector<std::vector<std::string>>{{"-p", "summarize", ""}}));
}

// A run cut off at Fabric's time limit or output bound wrote only the start of an answer: every
// Fabric command answers it as a failed run instead.
TEST_F(CommandHandler, ACutOffFabricRunIsAFailedRun) {
  const std::string why = "Fabric command stopped after the time limit of 600 s";
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. The error
  // is thus raised when the handler awaits the run, as in a real one, and not already when the
  // function is called.
  auto cut_off = [why]() -> boost::asio::awaitable<std::string> {
    throw fabric::RunCutOff(why);
    co_return "the first half of";
  };
  // All four ways to reach Fabric are replaced, because the command, the two listings and the
  // change of model each have a callback of their own.
  services_.execute_fabric_command = [cut_off](std::vector<std::string>) { return cut_off(); };
  services_.patterns = cut_off;
  services_.models = cut_off;
  services_.change_default_model = [cut_off](std::string) { return cut_off(); };
  for (const char* command :
       {"/f -p summarize some text", "/f", "/patterns", "/models", "/changeDefaultModel llama3"}) {
    // "/patterns" answers this error, while a plain Error from the same callback leaves the
    // handler, as FabricFailures checks. The type RunCutOff makes the difference.
    EXPECT_EQ(answer(command), "Fabric failed " + why) << command;
  }
}

// With Fabric switched off every Fabric command says so, and nothing is run, fetched or
// transcribed for it.
TEST_F(CommandHandler, FabricOffAnswersEveryFabricCommand) {
  services_.fabric = false;
  // Records a test failure instead of throwing, since a thrown error might be turned into an
  // answer. The fabric command keeps the fixture's fake, and its record is checked at the end.
  const auto must_not_run = []() -> boost::asio::awaitable<std::string> {
    ADD_FAILURE() << "Fabric was run";
    co_return "";
  };
  services_.patterns = must_not_run;
  services_.models = must_not_run;
  services_.change_default_model = [must_not_run](std::string) { return must_not_run(); };
  services_.transcribe_media =
      [](std::filesystem::path, std::string, std::string, Services::TranscriptionProgress,
         Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
    ADD_FAILURE() << "transcribed for Fabric";
    co_return whisper::only_text("");
  };
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  voice.media->document->voice = true;
  client_.earlier_messages = {{41, voice}};
  Message on_reply = text_message(77, 500, "/f -p summarize", client_.own_id);
  // A reply to a voice message is the costly case: with Fabric on it would be downloaded and
  // transcribed before Fabric ran, so the switch has to be looked at first.
  on_reply.reply_to_id = 41;
  const std::string off = "🚫 Fabric is off (SORVANEL_FABRIC)";
  EXPECT_EQ(answer(on_reply), off);
  // "/d" without a model would otherwise answer its usage line. Here it says that Fabric is off,
  // so the switch is checked before the arguments.
  for (const char* command : {"/f -p summarize some text", "/patterns", "/L", "models",
                              "/changeDefaultModel llama3", "/d"}) {
    EXPECT_EQ(answer(command), off) << command;
  }
  EXPECT_TRUE(fabric_calls_.empty());
  // Shows that the voice message was not fetched either, which the answer alone would not reveal.
  EXPECT_TRUE(client_.download_targets.empty());
  // The other commands are as ever.
  EXPECT_EQ(answer("/help"), std::string(help_text));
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

  // Sends the command in chat 77 as a reply to the given message, or as no reply if there is none,
  // and returns the answer.
  auto whisper = [&](const char* text, std::optional<std::int32_t> reply_to) {
    Message command = text_message(77, 500, text, client_.own_id);
    command.reply_to_id = reply_to;
    return answer(command);
  };
  // The cached file is named after chat and message, with an extension that fits the media type:
  // "message-77-40.mp4" for the video and ".ogg" for the voice message.
  EXPECT_EQ(whisper("/w", 40), "transcript of message-77-40.mp4 with BaseEn in english");
  EXPECT_EQ(whisper("/w medium", 41), "transcript of message-77-41.ogg with medium in english");
  EXPECT_EQ(db_.data().whisper_model, "BaseEn");  // the model named in /w is for one run
  // A photo, a plain text, a message that is not found and no reply at all: the user gets the same
  // answer in each case.
  for (const std::optional<std::int32_t> reply_to :
       {std::optional<std::int32_t>(42), {43}, {99}, {}}) {
    EXPECT_EQ(whisper("/whisper", reply_to), "Message has no audio");
  }
  // Message 40 was transcribed above, so the different answer comes from the failed fetch alone.
  client_.fail_replied_fetch = true;
  EXPECT_EQ(whisper("/w", 40), "Message has no audio");
}

// "/srt" answers as "/w" does and sends the SubRip form beside it, named after the media file.
TEST_F(CommandHandler, SubtitlesComeAsASubRipFileBesideTheTranscript) {
  // Replaces the fixture's fake, whose transcripts are text only, with one that also fills in the
  // SubRip form.
  services_.transcribe_media =
      [](std::filesystem::path path, std::string model, std::string,
         Services::TranscriptionProgress,
         Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
    whisper::MediaTranscript transcript;
    transcript.text = "Hello from " + path.filename().string() + " with " + model + "\n";
    transcript.srt = "1\n00:00:00,000 --> 00:00:02,500\nHello\n\n";
    transcript.language = "en";
    co_return transcript;
  };
  Message video = text_message(77, 40, "");
  video.media = document("video/mp4", {"bytes"});
  // The colon is there to show that the subtitle file keeps the sender's name as it is and changes
  // the extension only.
  video.media->document->file_name = "Talk: part 2.mp4";
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  client_.earlier_messages = {{40, video}, {41, voice}, {43, text_message(77, 43, "hi")}};
  // Returns the text edited into the command message; the file, if there is one, is the second
  // entry in client_.posted.
  auto subtitles = [&](const char* text, std::int32_t reply_to) {
    Message command = text_message(77, 500, text, client_.own_id);
    command.reply_to_id = reply_to;
    return answer(command);
  };

  EXPECT_EQ(subtitles("/srt", 40), "Hello from message-77-40.mp4 with BaseEn\n");
  // Must hold before the second post is read by index. The two are the edit with the transcript
  // and the file with the subtitles.
  ASSERT_EQ(client_.posted.size(), 2u);
  // Compared as a whole: the file goes to the chat of the command, belongs to message 500 and
  // holds the SubRip text unchanged. The file name is that of the video with ".mp4" replaced.
  EXPECT_EQ(client_.posted[1],
            (Posted{Posted::File, 77, 500, "1\n00:00:00,000 --> 00:00:02,500\nHello\n\n",
                    "Talk: part 2.srt", "application/x-subrip"}));
  // A voice message has no file name: the cache's name for it stands in.
  EXPECT_EQ(subtitles("/subtitles medium", 41), "Hello from message-77-41.ogg with medium\n");
  ASSERT_EQ(client_.posted.size(), 2u);
  EXPECT_EQ(client_.posted[1].file_name, "message-77-41.srt");
  // No media, or no transcript: the answer alone.
  EXPECT_EQ(subtitles("/srt", 43), "Message has no audio");
  // One post is the edit with the answer, so no empty subtitle file was sent.
  EXPECT_EQ(client_.posted.size(), 1u);
  services_.transcribe_media =
      [](std::filesystem::path, std::string, std::string, Services::TranscriptionProgress,
         Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
    // The media is found and fetched this time, but the transcription reports a failure, so there
    // is nothing to write subtitles from.
    co_return whisper::failed_transcript(
        {whisper::TranscriptFailure::Kind::conversion, "No audio track found"});
  };
  EXPECT_EQ(subtitles("/srt", 40), "🚫 Error converting audio: No audio track found");
  EXPECT_EQ(client_.posted.size(), 1u);
}

// An English-only model writes English whatever the setting asked: the answer's first line
// says so when the setting asked for another language, and only then.
TEST_F(CommandHandler, WhisperSaysWhenAnEnglishOnlyModelIgnoredTheLanguage) {
  // The fake below reads this flag and the result by reference, so each case can change them
  // without a new callback.
  bool english_only = true;
  std::optional<std::string> result = "Hello.\n";  // none: the transcription fails
  services_.transcribe_media =
      [&](std::filesystem::path, std::string, std::string language, Services::TranscriptionProgress,
          Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
    whisper::MediaTranscript transcript =
        result ? whisper::only_text(*result)
               : whisper::failed_transcript({whisper::TranscriptFailure::Kind::transcription, "x"});
    transcript.english_only_model = english_only;
    // Three outcomes: a failed run has no language, an English-only model reports "en" whatever it
    // was asked for, and any other model reports the language requested.
    transcript.language = transcript.failed() ? "" : english_only ? "en" : language;
    co_return transcript;
  };
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  client_.earlier_messages = {{41, voice}};
  auto whisper = [&](const char* text) {
    Message command = text_message(77, 500, text, client_.own_id);
    command.reply_to_id = 41;
    return answer(command);
  };
  // Names the model given in the command and ends with a line break, so the transcript starts on
  // the second line.
  const std::string note =
      "ℹ️ The model tinyen knows only English, so this transcript is in English.\n";
  struct Case {
    std::string setting;
    bool english_only;
    std::optional<std::string> result;
    std::string answer;
  };
  for (const Case& c : {
           // "original" gets the note as well, since the speech may have been in another language.
           // The note stands alone when the transcript is empty, is left out for both "english"
           // and "en", and is not put before an error, as there is no transcript it could
           // describe.
           Case{"de", true, "Hello.\n", note + "Hello.\n"},
           Case{"original", true, "Hello.\n", note + "Hello.\n"},
           Case{"original", true, "", note},
           Case{"english", true, "Hello.\n", "Hello.\n"},
           Case{"en", true, "Hello.\n", "Hello.\n"},
           Case{"de", false, "Hallo.\n", "Hallo.\n"},
           Case{"de", true, std::nullopt, "🚫 Transcription error: x"},
       }) {
    SCOPED_TRACE(c.setting + " " + c.result.value_or("(fails)"));
    db_.set_transcript_language(c.setting);
    english_only = c.english_only;
    result = c.result;
    EXPECT_EQ(whisper("/w tinyen"), c.answer);
  }
  // The subtitle command's answer says it the same way.
  db_.set_transcript_language("de");
  // Set again because the last case of the loop left result empty, which would make the
  // transcription fail.
  english_only = true;
  result = "Hello.\n";
  EXPECT_EQ(whisper("/srt tinyen"), note + "Hello.\n");
}

// Media over the transcription limits is answered before anything is downloaded, naming the
// limit and its setting; a failed download answers its cause.
TEST_F(CommandHandler, WhisperSaysWhyItDoesNotTranscribe) {
  services_.transcribe_max_minutes = 120;
  services_.transcribe_max_mb = 1;
  Message long_voice = text_message(77, 40, "");
  long_voice.media = document("audio/ogg", {"bytes"});
  long_voice.media->document->voice = true;
  // One second over the limit. Minutes are rounded up in the answer, 7201 seconds to 121, since
  // "120 minutes, over the limit of 120" would make no sense to the user.
  long_voice.media->document->audio_duration = 120 * 60 + 1;
  Message large_video = text_message(77, 41, "");
  // One byte more than 1 MB, counted as 1048576 bytes, and again rounded up: the answer says 2 MB.
  large_video.media = document("video/mp4", {"bytes"}, (1u << 20) + 1);
  Message cut_off = text_message(77, 42, "");
  // Within both limits, so the download does start; it then breaks off and the cause reaches the
  // user.
  cut_off.media = document("video/mp4", {"0123456789", 4});
  client_.earlier_messages = {{40, long_voice}, {41, large_video}, {42, cut_off}};
  const std::pair<std::int32_t, const char*> cases[] = {
      {40,
       "🚫 Not transcribed: the media lasts 121 minutes, over the limit of 120 minutes "
       "(SORVANEL_TRANSCRIBE_MAX_MINUTES)"},
      {41,
       "🚫 Not transcribed: the media has 2 MB, over the limit of 1 MB "
       "(SORVANEL_TRANSCRIBE_MAX_MB)"},
      {42, "🚫 Failed to download media: connection reset by peer"},
  };
  for (const auto& [reply_to, expected] : cases) {
    Message command = text_message(77, 500, "/w", client_.own_id);
    command.reply_to_id = reply_to;
    EXPECT_EQ(answer(command), expected);
  }
  // Three commands but one download: the first two were turned down from the duration and size
  // given with the message.
  EXPECT_EQ(client_.download_targets.size(), 1u);  // only the one within the limits
}

// While /w runs, its message shows the progress: on change only, then the answer.
TEST_F(CommandHandler, WhisperShowsItsProgressUntilTheAnswer) {
  using namespace std::chrono_literals;
  // Short, so that several progress edits fit into the roughly 120 ms that the fake below takes.
  services_.progress_interval = 20ms;
  services_.transcribe_media =
      [](std::filesystem::path, std::string, std::string, Services::TranscriptionProgress progress,
         Services::LocalTurn) -> boost::asio::awaitable<whisper::MediaTranscript> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Eight reports with three different values. The repeated ones are there to show that an
    // unchanged percentage does not lead to another edit.
    for (const int percent : {0, 0, 0, 40, 40, 40, 80, 80}) {
      progress(percent);
      timer.expires_after(15ms);
      // The wait gives control back to the executor, which lets the handler edit the message while
      // the transcription is still going on.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return whisper::only_text("the transcript");
  };
  Message voice = text_message(77, 41, "");
  voice.media = document("audio/ogg", {"bytes"});
  client_.earlier_messages = {{41, voice}};
  Message command = text_message(77, 500, "/w", client_.own_id);
  command.reply_to_id = 41;
  client_.posted.clear();
  // Called directly and not through answer(), which returns the first post; here that is a
  // progress text and the answer comes last.
  run(handle_message(client_, command, client_.own_id, chat_map_, db_, services_));

  // At least one progress edit and the answer. The exact number depends on timing, so it is not
  // fixed.
  ASSERT_GE(client_.posted.size(), 2u);
  EXPECT_EQ(client_.posted.back().text, "the transcript");
  for (std::size_t i = 0; i < client_.posted.size(); ++i) {
    const Posted& p = client_.posted[i];
    EXPECT_EQ(p.kind, Posted::Edit);
    EXPECT_EQ(p.message_id, 500);
    // The last post is the answer, checked above, and must not be held against the progress texts.
    if (i + 1 == client_.posted.size()) break;
    EXPECT_TRUE(p.text == "Transcribing… 0%" || p.text == "Transcribing… 40%" ||
                p.text == "Transcribing… 80%")
        << p.text;
    // Two neighbouring edits must differ. The first one has no neighbour before it, so it is
    // skipped.
    if (i > 0) {
      EXPECT_NE(p.text, client_.posted[i - 1].text);
    }
  }
}

// Up to the limit of messages an answer is an edit and replies; beyond it, the first part
// with a note and the whole answer as a text file named after the command.
TEST_F(CommandHandler, LongAnswersEditThenReplyOrComeAsAFile) {
  services_.max_answer_messages = 4;
  // The loop stops at 4 * 4080 = 16320 bytes, which is 680 whole lines, or 170 for each of the
  // four messages. A 171st line would need 4104 bytes and does not fit into 4096.
  std::string four_parts;  // lines of 24 bytes: 170 fill one 4096-byte window
  while (four_parts.size() < 4 * 4080) four_parts += "a line of fabric output\n";
  // 4000 more bytes cannot fit into the fourth message, so this text is just past the limit of
  // four.
  const std::string five_parts = four_parts + std::string(4000, 'x');
  // The fake returns whatever this holds at the time of the call, so each step below only has to
  // set it.
  std::string output;
  services_.execute_fabric_command =
      [&](std::vector<std::string>) -> boost::asio::awaitable<std::string> { co_return output; };

  // Exactly one full message: 4096 bytes still go out as a single edit.
  output = std::string(4096, 'x');
  answer("/f x");
  EXPECT_EQ(client_.posted.size(), 1u);

  output = four_parts;
  answer("/f x");
  // Four parts at a limit of four are still sent as messages and not as a file. answer() has
  // checked that the first is an edit, so the loop starts at the second.
  ASSERT_EQ(client_.posted.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(client_.posted[i].kind, Posted::Send);
    EXPECT_EQ(client_.posted[i].message_id, 500);  // a reply to the command message
  }

  output = five_parts;
  const std::optional<std::string> first = answer("/f x");
  ASSERT_TRUE(first);
  // The note counts towards the message's size, so the first part has to be cut short enough to
  // leave room for it.
  EXPECT_LE(first->size(), 4096u);
  const std::string note = "\n… (the whole answer is attached)";
  ASSERT_TRUE(first->ends_with(note)) << *first;
  const std::string first_part = first->substr(0, first->size() - note.size());
  // The note takes 35 bytes, which leaves at most 4061 for the text. More than 4000 shows that the
  // room is really used and the cut is not made far too early.
  EXPECT_GT(first_part.size(), 4000u);
  EXPECT_TRUE(five_parts.starts_with(first_part + " "));  // cut at the window's last blank
  // The edit and the file, and no replies in between: the remaining parts are not sent as messages
  // as well.
  ASSERT_EQ(client_.posted.size(), 2u);
  // The file has the whole answer from its beginning, not only what the first message left out. It
  // goes to chat 1000 because answer() wrote the command in Saved Messages.
  EXPECT_EQ(client_.posted[1],
            (Posted{Posted::File, 1000, 500, five_parts, "fabric-answer.txt", "text/plain"}));

  // Every long answer goes as a file named after its command.
  services_.max_answer_messages = 1;
  // Makes the chat list long enough: 300 lines of at least 24 bytes are 7200 or more, well over
  // 4096.
  for (int i = 0; i < 300; ++i) chat_map_[i] = std::string(20, 'c');
  const std::pair<const char*, const char*> named[] = {
      {"/ids", "chat-ids.txt"},
      {"/patterns", "fabric-patterns.txt"},
      {"/f -p summarize", "fabric-answer.txt"},
  };
  // output still holds the five-part text, which the pattern list and the fabric command now both
  // return.
  services_.patterns = [&]() -> boost::asio::awaitable<std::string> { co_return output; };
  for (const auto& [command, file] : named) {
    answer(command);
    // Checked before the second post is read, and it names the command that fell short.
    ASSERT_EQ(client_.posted.size(), 2u) << command;
    EXPECT_EQ(client_.posted[1].kind, Posted::File);
    EXPECT_EQ(client_.posted[1].file_name, file);
  }

  // The very first post fails now. The handler does not swallow that error: it reaches the caller,
  // even for a command as simple as "/help".
  client_.fail_posts_after = 0;
  EXPECT_THROW(answer("/help"), Error);
}

}  // namespace
}  // namespace sorvanel::handlers::you_hander
