#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"

// "you_hander" is spelled so on purpose, as the module is known by that name: keep it.
// Commands the user writes from their own account: "/cmd -opt value -opt "quoted value" text".
// The command message is edited into its answer; a long answer goes on in replies to it.
namespace sorvanel::handlers::you_hander {

struct ParsedCommand {
  std::string cmd;                  // the command word without "/", empty when there is none
  std::vector<std::string> params;  // option words and values, quoted values as one element
  std::string text;                 // the free text after the options, up to the line's end
  bool operator==(const ParsedCommand&) const = default;
};

// Splits a message text into its command parts. Never fails: text without a command gives an
// empty result, and whatever the grammar does not cover (a second line, say) is left out.
ParsedCommand parse_command(std::string_view input);

// The answer to "help" and "start".
extern const std::string_view help_text;

// The text without its leading "/", "!" and blank (ASCII white-space) characters, in any mix.
std::string_view strip_command_prefix(std::string_view text);

// Whether `chat` is the account's own chat with itself: the private chat whose id is the
// account's user id.
bool is_saved_messages(const Chat& chat, std::int64_t own_id);

// Parses `id_text` as a chat id and adds it to (removes every occurrence from) the watched
// chats, saving the data store. Answers "Enabled AI on <id>" ("Disabled AI on <id>"), or
// "Chat Id Error: <why> " without touching the store.
std::string enable_chat(Database& db, std::string_view id_text);
std::string disable_chat(Database& db, std::string_view id_text);

// Whether the whole text is a chat id (a signed 64-bit decimal number), and whether that id
// is among `chat_ids`: (listed, id).
std::pair<bool, std::optional<std::int64_t>> is_chat_id(std::string_view text,
                                                        const std::vector<std::int64_t>& chat_ids);

// One line per chat, "<id>: <name>\n", each indented by `indent` steps of two spaces.
std::string pretty_print_chat_map(const ChatMap& chat_map, unsigned indent);

// Fabric with the options and then the text as its last argument; its output, or
// "Fabric failed <why>".
boost::asio::awaitable<std::string> run_fabric(std::vector<std::string> params, std::string text,
                                               const Services& services);

// The transcript of the media of the message that `message` replies to, with the named model
// in the language that the transcript language setting asks for, or "Message has no audio"
// when that is no document, or the transcription's error text. A transcript that an
// English-only model made in English though the setting asked for another language begins
// with a line that says so.
boost::asio::awaitable<std::string> run_whisper(Messenger& client, const Message& message,
                                                std::string model, std::string language,
                                                const Services& services);

// What a subtitle command answers: the transcript's text form (or why there is none) and,
// when there is a transcript, its SubRip form to be sent as the file `file_name`.
struct Subtitles {
  std::string text;
  std::string srt{};
  std::string file_name{};
};

// The transcript of the media of the message that `message` replies to, as run_whisper makes
// it, with its SubRip form named after the media file ("talk.mp4" -> "talk.srt").
boost::asio::awaitable<Subtitles> run_subtitles(Messenger& client, const Message& message,
                                                std::string model, std::string language,
                                                const Services& services);

// The file a long answer is sent as: a UTF-8 text document with this name.
struct AnswerFile {
  std::string name;
};

// Edits the command message into the first part of the answer and sends the further parts
// as replies to it. An answer that would take more than `max_messages` messages is edited into
// its first part with a note, and the whole answer is sent as `file`, a reply to the command.
boost::asio::awaitable<void> send_response(Messenger& client, const Message& message,
                                           std::string_view answer,
                                           const AnswerFile& file = {"answer.txt"},
                                           std::size_t max_messages = SIZE_MAX);

// What a command answers: the text its message is edited into (nothing is sent when it is
// empty), the file a long one is attached as, and the SubRip file a subtitle command sends
// beside it.
struct Answer {
  std::string text;
  AnswerFile file{"answer.txt"};
  std::string srt{};
  std::string srt_file_name{};
};

// What a command works with while it runs.
struct CommandCall {
  Messenger& client;
  const Message& message;  // the command's own message
  const ParsedCommand& parsed;
  const ChatMap& chat_map;
  Database& db;
  const Services& services;

  // The first of the parameters, when there is one.
  std::optional<std::string> first_param() const;
};

// How a command is run: a quick one at once, whatever else runs; a job (it downloads,
// transcribes or runs Fabric) in its turn.
enum class CommandKind { quick, job };

// What may follow a command's word in a message of Saved Messages that has no "/" or "!":
// only then is that message the command, else it is a note.
enum class Takes {
  nothing,   // the word alone
  chat_id,   // the word alone or with a chat id number
  one_word,  // the word alone or with one word: a model name, a language
  options,   // the word alone or with options ("-p summarize ...") and a text after them
};

// One command of the table.
struct CommandEntry {
  std::string_view name;        // "whisper"
  std::string_view short_name;  // "w"
  Takes takes;
  CommandKind kind;
  boost::asio::awaitable<Answer> (*run)(const CommandCall& call);
};

// How the list of jobs names a command: "/" and its short word ("/w", "/f").
std::string command_word(const CommandEntry& command);

// A message read as a command: which one, and its parts.
struct ReadCommand {
  const CommandEntry* command;  // an entry of the table, which lives as long as the program
  ParsedCommand parsed;
};

// What the handler reads of a message text that the user wrote, by the command rule:
// - the command word is the whole first word once the leading "/", "!" and blanks are gone:
//   it runs to a blank or the text's end and must be one of the table's words, compared
//   case-sensitively ("/r/linux has a thread", "/d-day is Tuesday" and "!!! I got the job"
//   are no commands);
// - outside Saved Messages a text is read only when it begins with "/" or "!";
// - in Saved Messages the "/" or "!" may be left out, but then the text is the command only
//   when what follows the word is what the command takes (Takes): "help" and "a 12345" are
//   commands, "help me remember the dates" and "a reminder: call the bank at 9" are notes.
//   A text there without "/" or "!" that is the id of one of the `watched` chats is the
//   command that unwatches it ("Chat id removed").
// What is no command gives nothing. A command goes through parse_command, whose grammar
// stays as it is.
std::optional<ReadCommand> read_command(std::string_view text, bool saved_messages,
                                        const std::vector<std::int64_t>& watched);

// The command in one of the user's own messages (read_command; `own_id`, the account's user
// id, tells Saved Messages from the other chats), logged at Info (without `log_content`,
// SORVANEL_LOG_CONTENT=off: by its word, the sizes of its parts and the message id); nothing,
// and no log line, for a message that is no command. A forwarded message is never a command.
std::optional<ReadCommand> read_message(const Message& message, std::int64_t own_id,
                                        const Database& db, bool log_content = true);

// Runs a command read from `message` and edits the message into its answer (send_response).
// Throws when an answer cannot be sent (Refusal when Telegram refuses it) or Fabric cannot be
// started for "patterns", "models" or "changeDefaultModel"; a Fabric run cut off at its
// limits answers "Fabric failed <why>" like a failed "fabric" command.
boost::asio::awaitable<void> run_command(Messenger& client, Message message, ReadCommand read,
                                         ChatMap chat_map, Database& db, const Services& services);

// The answer of a command read from `message`, without sending it. A quick command makes its
// answer (and its change to the data store) without waiting for anything.
boost::asio::awaitable<Answer> answer_command(Messenger& client, const Message& message,
                                              const ReadCommand& read, const ChatMap& chat_map,
                                              Database& db, const Services& services);

// Edits the command message into the answer (send_response), with the SubRip file of a
// subtitle command beside it; nothing for an empty answer.
boost::asio::awaitable<void> send_answer(Messenger& client, const Message& message, Answer answer,
                                         const Services& services);

// Reads one of the user's own messages and, when it is a command, runs it: read_message and
// run_command in one.
boost::asio::awaitable<void> handle_message(Messenger& client, const Message& message,
                                            std::int64_t own_id, ChatMap chat_map, Database& db,
                                            const Services& services);

}  // namespace sorvanel::handlers::you_hander
