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

// What the handler reads of a message that the user wrote, by the command rule:
// - in the account's own chat (Saved Messages) every message is read, and a leading "/" or
//   "!" is optional;
// - in every other chat only a message whose first character is "/" or "!" is read; any other
//   message is none of the program's business: nothing (no answer, no log line);
// - in every chat the command word must begin the text once the leading "/", "!" and blanks
//   are gone: "(ids) are in the spreadsheet" or "😂 help" is read as no command, an empty
//   ParsedCommand.
// A message that is read goes through parse_command, whose grammar stays as it is.
std::optional<ParsedCommand> read_command(std::string_view text, bool saved_messages);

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

// Carries out the command in one of the user's own messages; `own_id` is the account's user
// id, which tells Saved Messages from the other chats (read_command). Throws when an answer
// cannot be sent (Refusal when Telegram refuses it) or Fabric cannot be started for
// "patterns", "models" or "changeDefaultModel"; a Fabric run cut off at its limits answers
// "Fabric failed <why>" like a failed "fabric" command.
boost::asio::awaitable<void> handle_message(Messenger& client, const Message& message,
                                            std::int64_t own_id, ChatMap chat_map, Database& db,
                                            const Services& services);

}  // namespace sorvanel::handlers::you_hander
