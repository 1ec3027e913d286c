// The command handler: which messages are commands, what each command does, and how the
// answer reaches the user.

#include "handlers/you_hander.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "fabric/fabric.hpp"
#include "handlers/answer.hpp"
#include "handlers/cancellation.hpp"
#include "handlers/media.hpp"
#include "handlers/split.hpp"
#include "logging.hpp"
#include "text.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel::handlers::you_hander {
namespace {

namespace asio = boost::asio;

const std::string log_target = logging::target::you_hander;

const std::string no_audio = "Message has no audio";

// The answer of every Fabric command while Fabric is switched off.
const std::string fabric_off = "🚫 Fabric is off (SORVANEL_FABRIC)";

// A whole text that is the id of a watched chat unwatches it.
std::string chat_id_test(Database& db, std::string_view whole_text) {
  const auto [listed, id] = is_chat_id(whole_text, db.get_chat_ids());
  if (listed && id) {
    db.remove_chat_id(*id);
    return "Chat id removed";
  }
  return {};
}

// The output of a list-or-configure run of Fabric. A run cut off at its limits answers as a
// failed Fabric command does; a Fabric that cannot be started stays an error.
asio::awaitable<std::string> output_or_failure(asio::awaitable<std::string> run,
                                               const Services& services) {
  std::string failure;
  try {
    const Place place = co_await take_place(services, Work::fabric);
    co_return co_await std::move(run);
  } catch (const fabric::RunCutOff& e) {
    failure = e.what();
  }
  co_return "Fabric failed " + failure;
}

}  // namespace

const std::string_view help_text =
    "Getting started:\n"
    "        `/ids` - Show your chat names and their ID\n"
    "        `/chatAdd <id>` - Enable AI features on that chat\n"
    "        `/models` - List available models\n"
    "        `/patterns - List available fabric patterns";

std::string_view strip_command_prefix(std::string_view text) {
  const std::size_t first = text.find_first_not_of("/! \t\n\r\f\v");
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

bool is_saved_messages(const Chat& chat, std::int64_t own_id) {
  return chat.kind == ChatKind::user && chat.id == own_id;
}

std::pair<bool, std::optional<std::int64_t>> is_chat_id(std::string_view text,
                                                        const std::vector<std::int64_t>& chat_ids) {
  const text::IntParse parsed = text::parse_i64(text);
  if (!parsed.value) return {false, std::nullopt};
  bool listed = false;
  for (const std::int64_t id : chat_ids) listed = listed || id == *parsed.value;
  return {listed, parsed.value};
}

std::string enable_chat(Database& db, std::string_view id_text) {
  const text::IntParse parsed = text::parse_i64(id_text);
  if (!parsed.value) return "Chat Id Error: " + parsed.error + " ";
  db.add_chat_id(*parsed.value);
  return "Enabled AI on " + std::to_string(*parsed.value);
}

std::string disable_chat(Database& db, std::string_view id_text) {
  const text::IntParse parsed = text::parse_i64(id_text);
  if (!parsed.value) return "Chat Id Error: " + parsed.error + " ";
  db.remove_chat_id(*parsed.value);
  return "Disabled AI on " + std::to_string(*parsed.value);
}

std::string pretty_print_chat_map(const ChatMap& chat_map, unsigned indent) {
  std::string out;
  const std::string prefix(2 * static_cast<std::size_t>(indent), ' ');
  for (const auto& [id, name] : chat_map) {
    out += prefix;
    out += std::to_string(id);
    out += ": ";
    out += name;
    out += '\n';
  }
  return out;
}

asio::awaitable<std::string> run_fabric(std::vector<std::string> params, std::string text,
                                        const Services& services) {
  std::vector<std::string> arguments = std::move(params);
  arguments.push_back(std::move(text));
  const Place place = co_await take_place(services, Work::fabric);
  asio::awaitable<std::string> run = services.execute_fabric_command(std::move(arguments));
  Attempt<std::string> output = co_await attempt(std::move(run));
  if (output.failure) co_return "Fabric failed " + output.error();
  co_return std::move(*output.value);
}

// What a running transcription command shows in its message.
struct WhisperProgress {
  std::int64_t total = 0;       // declared bytes of the media
  std::int64_t downloaded = 0;  // bytes of it downloaded so far
  bool downloading = false;
  std::atomic<int> percent{-1};  // share of the audio recognised; -1 before the recognition
};

// "12 of 48 MB", "1.5 of 4.2 MB" below ten megabytes, "20 of 31 kB" below one (10^3 and 10^6
// bytes).
std::string download_share(std::uint64_t done, std::uint64_t total) {
  auto rounded = [](std::uint64_t bytes, std::uint64_t unit) {
    return std::to_string((bytes + unit / 2) / unit);
  };
  if (total < 1'000'000) return rounded(done, 1'000) + " of " + rounded(total, 1'000) + " kB";
  if (total >= 10'000'000)
    return rounded(done, 1'000'000) + " of " + rounded(total, 1'000'000) + " MB";
  auto tenths = [](std::uint64_t bytes) {
    const std::uint64_t t = (bytes + 50'000) / 100'000;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
  };
  return tenths(done) + " of " + tenths(total) + " MB";
}

// "Downloading… 12 of 48 MB" while the media downloads, "Transcribing… 40%" while the speech
// is recognised; nothing in between.
std::string progress_text(const WhisperProgress& progress) {
  const int percent = progress.percent.load();
  if (percent >= 0) return "Transcribing… " + std::to_string(percent) + "%";
  if (!progress.downloading || progress.total <= 0) return {};
  return "Downloading… " + download_share(static_cast<std::uint64_t>(progress.downloaded),
                                          static_cast<std::uint64_t>(progress.total));
}

// Edits the command's message into the progress every interval when it changed, until it is
// cancelled. A refused edit only costs that edit.
asio::awaitable<void> show_progress(Messenger& client, const Message& message,
                                    const WhisperProgress& progress, const Services& services) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string shown;
  while (true) {
    timer.expires_after(services.progress_interval);
    co_await timer.async_wait(asio::use_awaitable);
    std::string text = progress_text(progress);
    if (text.empty() || text == shown) continue;
    shown = text;
    if (services.job.progress) services.job.progress(shown);
    asio::awaitable<void> edit = client.edit_message(message.chat, message.id, std::move(text));
    const Attempt<void> edited = co_await attempt(std::move(edit));
    if (edited.failure) {
      logging::get(log_target)
          ->warn("Cannot show the progress in message {}: {}", message.id, edited.error());
    }
  }
}

asio::awaitable<whisper::MediaTranscript> download_and_transcribe(
    Messenger& client, Message replied, std::string model, std::string language,
    const Services& services, WhisperProgress& progress, Place& place) {
  progress.downloading = true;
  Messenger::DownloadProgress heard = [&progress](std::int64_t written) {
    progress.downloaded = written;
  };
  asio::awaitable<CachedMedia> download = download_media(*replied.media, client, replied.chat.id,
                                                         replied.id, services, std::move(heard));
  Attempt<CachedMedia> cached = co_await attempt(std::move(download));
  progress.downloading = false;
  if (cached.failure) {
    co_return whisper::failed_transcript(
        {whisper::TranscriptFailure::Kind::download, cached.error()});
  }
  Services::TranscriptionProgress report = [&progress](int percent) {
    progress.percent.store(percent);
  };
  // The lease keeps the file in the cache until the transcript is made.
  asio::awaitable<whisper::MediaTranscript> transcribe =
      services.transcribe_media(cached.value->path, std::move(model), std::move(language),
                                std::move(report), local_turn(services, place));
  whisper::MediaTranscript transcript = co_await std::move(transcribe);
  end_use(*cached.value, services);
  co_return transcript;
}

namespace {

// The message that `message` replies to; nothing when it is no reply, is gone, or cannot be
// fetched (logged).
asio::awaitable<std::optional<Message>> fetch_replied(Messenger& client, const Message& message) {
  asio::awaitable<std::optional<Message>> fetch = client.replied_to_message(message);
  Attempt<std::optional<Message>> fetched = co_await attempt(std::move(fetch));
  if (fetched.failure) {
    logging::get(log_target)
        ->warn("Cannot fetch the message that {} replies to: {}", message.id, fetched.error());
    co_return std::nullopt;
  }
  co_return std::move(*fetched.value);
}

bool has_document(const std::optional<Message>& message) {
  return message && message->media && message->media->kind == MediaKind::document;
}

// The transcript of `replied`'s document while the command's message shows the progress; the
// limits are checked before anything is downloaded.
asio::awaitable<whisper::MediaTranscript> transcribe_for(Messenger& client, const Message& command,
                                                         const Message& replied, std::string model,
                                                         std::string language,
                                                         const Services& services) {
  // Checked before anything is downloaded: the declared duration and size.
  if (const std::optional<std::string> over = over_transcription_limit(*replied.media, services)) {
    co_return whisper::failed_transcript({whisper::TranscriptFailure::Kind::over_limit, *over});
  }
  // The download, the conversion and the recognition hold one place of their pool.
  Place place = co_await take_place(services, services.transcription_work);
  WhisperProgress progress;
  progress.total = replied.media->size();
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<whisper::MediaTranscript> work = download_and_transcribe(
      client, replied, std::move(model), std::move(language), services, progress, place);
  asio::awaitable<void> shown = show_progress(client, command, progress, services);
  // The progress stops (and any edit of it has ended) before the answer replaces it.
  std::variant<whisper::MediaTranscript, std::monostate> result =
      co_await (std::move(work) || std::move(shown));
  co_return std::get<0>(std::move(result));
}

// What Fabric works on when the command has no text of its own: the transcript of the speech
// media it replies to, else that message's text, else nothing. A transcription that fails is
// the answer instead.
struct FabricInput {
  std::string text;
  std::optional<std::string> failure;
};

asio::awaitable<FabricInput> fabric_input_of_reply(Messenger& client, const Message& command,
                                                   const Database& db, const Services& services) {
  const std::optional<Message> replied = co_await fetch_replied(client, command);
  if (!replied) co_return FabricInput{};
  static const TranscribedMedia speech{true, true, true, true};
  if (!get_transcribable_media(*replied, speech)) co_return FabricInput{replied->text, {}};
  asio::awaitable<whisper::MediaTranscript> transcribe = transcribe_for(
      client, command, *replied, db.data().whisper_model, db.data().transcript_language, services);
  whisper::MediaTranscript transcript = co_await std::move(transcribe);
  if (transcript.failure) co_return FabricInput{{}, failure_answer(*transcript.failure)};
  co_return FabricInput{std::move(transcript.text), {}};
}

// The answer of a transcript: when an English-only model was asked for another language, a
// first line says that the transcript is in English.
std::string answer_of(whisper::MediaTranscript transcript, const std::string& language,
                      std::string_view model) {
  if (!whisper::english_despite_setting(transcript, language)) return std::move(transcript.text);
  return "ℹ️ The model " + std::string(text::trim(model)) +
         " knows only English, so this transcript is in English.\n" + transcript.text;
}

}  // namespace

asio::awaitable<Subtitles> run_subtitles(Messenger& client, const Message& message,
                                         std::string model, std::string language,
                                         const Services& services) {
  const std::optional<Message> replied = co_await fetch_replied(client, message);
  if (!has_document(replied)) co_return Subtitles{no_audio};
  asio::awaitable<whisper::MediaTranscript> transcribe =
      transcribe_for(client, message, *replied, model, language, services);
  whisper::MediaTranscript transcript = co_await std::move(transcribe);
  if (transcript.failure) co_return Subtitles{failure_answer(*transcript.failure)};
  Subtitles subtitles;
  subtitles.srt = std::move(transcript.srt);
  subtitles.text = answer_of(std::move(transcript), language, model);
  const std::string fallback =
      "message-" + std::to_string(replied->chat.id) + "-" + std::to_string(replied->id);
  subtitles.file_name = subtitle_file_name(
      replied->media->document ? replied->media->document->file_name.value_or("") : "", fallback);
  co_return subtitles;
}

// The subtitle command's answer without its SubRip file: the same transcript, note and errors.
asio::awaitable<std::string> run_whisper(Messenger& client, const Message& message,
                                         std::string model, std::string language,
                                         const Services& services) {
  asio::awaitable<Subtitles> made =
      run_subtitles(client, message, std::move(model), std::move(language), services);
  Subtitles subtitles = co_await std::move(made);
  co_return std::move(subtitles.text);
}

asio::awaitable<void> send_response(Messenger& client, const Message& message,
                                    std::string_view answer, const AnswerFile& file,
                                    std::size_t max_messages) {
  const AnswerLayout layout = lay_out_answer(answer, max_messages);
  for (std::size_t i = 0; i < layout.messages.size(); ++i) {
    if (i == 0) {
      co_await client.edit_message(message.chat, message.id, layout.messages[i]);
    } else {
      co_await client.send_message(message.chat, layout.messages[i], message.id);
    }
  }
  if (layout.attach_whole) {
    co_await client.send_file(message.chat, file.name, std::string(text_file_type),
                              std::string(answer), message.id);
  }
}

namespace {

// The commands, each a function of the table below.

asio::awaitable<Answer> help(const CommandCall&) {
  co_return Answer{std::string(help_text)};
}

asio::awaitable<Answer> chat_ids(const CommandCall& call) {
  co_return Answer{pretty_print_chat_map(call.chat_map, 0), {"chat-ids.txt"}};
}

asio::awaitable<Answer> chat_add(const CommandCall& call) {
  const std::optional<std::string> id = call.first_param();
  co_return Answer{id ? enable_chat(call.db, *id) : "Usage: /chatAdd <id>"};
}

asio::awaitable<Answer> chat_remove(const CommandCall& call) {
  const std::optional<std::string> id = call.first_param();
  co_return Answer{id ? disable_chat(call.db, *id) : "Usage: /chatRemove <id>"};
}

asio::awaitable<Answer> whisper_model(const CommandCall& call) {
  const std::optional<std::string> model = call.first_param();
  co_return Answer{model ? call.db.set_whisper_model(*model) : call.db.data().whisper_model};
}

asio::awaitable<Answer> whisper_language(const CommandCall& call) {
  const std::optional<std::string> language = call.first_param();
  co_return Answer{language ? call.db.set_transcript_language(*language)
                            : call.db.data().transcript_language};
}

asio::awaitable<Answer> jobs(const CommandCall& call) {
  co_return Answer{call.services.list_jobs ? call.services.list_jobs() : std::string()};
}

asio::awaitable<Answer> cancel(const CommandCall& call) {
  co_return Answer{call.services.cancel_jobs ? call.services.cancel_jobs(call.message)
                                             : std::string()};
}

asio::awaitable<Answer> patterns(const CommandCall& call) {
  if (!call.services.fabric) co_return Answer{fabric_off};
  asio::awaitable<std::string> run = call.services.patterns();
  std::string output = co_await output_or_failure(std::move(run), call.services);
  co_return Answer{std::move(output), {"fabric-patterns.txt"}};
}

asio::awaitable<Answer> models(const CommandCall& call) {
  if (!call.services.fabric) co_return Answer{fabric_off};
  asio::awaitable<std::string> run = call.services.models();
  std::string output = co_await output_or_failure(std::move(run), call.services);
  co_return Answer{std::move(output), {"fabric-models.txt"}};
}

asio::awaitable<Answer> change_default_model(const CommandCall& call) {
  if (!call.services.fabric) co_return Answer{fabric_off};
  const std::optional<std::string> model = call.first_param();
  if (!model) co_return Answer{"Usage: /changeDefaultModel <model>", {"fabric-answer.txt"}};
  asio::awaitable<std::string> run = call.services.change_default_model(*model);
  std::string output = co_await output_or_failure(std::move(run), call.services);
  co_return Answer{std::move(output), {"fabric-answer.txt"}};
}

asio::awaitable<Answer> fabric(const CommandCall& call) {
  // Said before anything of a replied-to message is downloaded or transcribed for it.
  if (!call.services.fabric) co_return Answer{fabric_off};
  std::string input = call.parsed.text;
  // Without a text of its own, the command works on the message it replies to.
  if (input.empty() && call.message.reply_to_id) {
    asio::awaitable<FabricInput> of_reply =
        fabric_input_of_reply(call.client, call.message, call.db, call.services);
    FabricInput replied = co_await std::move(of_reply);
    if (replied.failure) co_return Answer{std::move(*replied.failure), {"fabric-answer.txt"}};
    input = std::move(replied.text);
  }
  asio::awaitable<std::string> run =
      run_fabric(call.parsed.params, std::move(input), call.services);
  std::string output = co_await std::move(run);
  co_return Answer{std::move(output), {"fabric-answer.txt"}};
}

asio::awaitable<Answer> whisper(const CommandCall& call) {
  // A model named here serves this one run; the stored one stays.
  asio::awaitable<std::string> run = run_whisper(
      call.client, call.message, call.first_param().value_or(call.db.data().whisper_model),
      call.db.data().transcript_language, call.services);
  std::string transcript = co_await std::move(run);
  co_return Answer{std::move(transcript), {"transcript.txt"}};
}

asio::awaitable<Answer> subtitles(const CommandCall& call) {
  asio::awaitable<Subtitles> made = run_subtitles(
      call.client, call.message, call.first_param().value_or(call.db.data().whisper_model),
      call.db.data().transcript_language, call.services);
  Subtitles subtitles = co_await std::move(made);
  co_return Answer{std::move(subtitles.text),
                   {"transcript.txt"},
                   std::move(subtitles.srt),
                   std::move(subtitles.file_name)};
}

// A text of Saved Messages that is the whole id of a watched chat unwatches it.
asio::awaitable<Answer> unwatch(const CommandCall& call) {
  co_return Answer{chat_id_test(call.db, call.message.text)};
}

constexpr CommandEntry commands[] = {
    {"help", "start", Takes::nothing, CommandKind::quick, help},
    {"chatIds", "ids", Takes::nothing, CommandKind::quick, chat_ids},
    {"chatAdd", "a", Takes::chat_id, CommandKind::quick, chat_add},
    {"chatRemove", "r", Takes::chat_id, CommandKind::quick, chat_remove},
    {"whisperModel", "wm", Takes::one_word, CommandKind::quick, whisper_model},
    {"whisperLanguage", "wl", Takes::one_word, CommandKind::quick, whisper_language},
    {"jobs", "j", Takes::nothing, CommandKind::quick, jobs},
    {"cancel", "c", Takes::nothing, CommandKind::quick, cancel},
    {"whisper", "w", Takes::one_word, CommandKind::job, whisper},
    {"subtitles", "srt", Takes::one_word, CommandKind::job, subtitles},
    {"fabric", "f", Takes::options, CommandKind::job, fabric},
    {"patterns", "l", Takes::nothing, CommandKind::job, patterns},
    {"models", "L", Takes::nothing, CommandKind::job, models},
    {"changeDefaultModel", "d", Takes::one_word, CommandKind::job, change_default_model},
};

// Read from a bare number, not from a word: no word names it.
constexpr CommandEntry unwatch_command{"", "", Takes::nothing, CommandKind::quick, unwatch};

// Compared case-sensitively.
const CommandEntry* find_command(std::string_view word) {
  for (const CommandEntry& command : commands) {
    if (command.name == word || command.short_name == word) return &command;
  }
  return nullptr;
}

// What ends a word of a command.
constexpr std::string_view blanks = " \t\n\r\f\v";

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = text.find_first_not_of(blanks);
  while (at != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(blanks, at), text.size());
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(blanks, end);
  }
  return words;
}

// Whether `text`, which begins with the command's word, is that command whole: the word and
// what the command takes, nothing else.
bool is_whole_command(const CommandEntry& command, std::string_view text) {
  const std::vector<std::string_view> words = words_of(text);
  if (words.size() == 1) return true;
  switch (command.takes) {
    case Takes::nothing:
      return false;
    case Takes::chat_id:
      return words.size() == 2 && text::parse_i64(words[1]).value.has_value();
    case Takes::one_word:
      return words.size() == 2;
    case Takes::options:
      return words[1].size() > 1 && words[1].starts_with('-');
  }
  return false;
}

}  // namespace

std::optional<std::string> CommandCall::first_param() const {
  if (parsed.params.empty()) return std::nullopt;
  return parsed.params.front();
}

std::string command_word(const CommandEntry& command) {
  if (command.short_name.empty()) return {};
  return "/" + std::string(command.short_name);
}

std::optional<ReadCommand> read_command(std::string_view text, bool saved_messages,
                                        const std::vector<std::int64_t>& watched) {
  const bool prefixed = text.starts_with('/') || text.starts_with('!');
  if (!prefixed && !saved_messages) return std::nullopt;
  if (!prefixed && is_chat_id(text, watched).first) {
    return ReadCommand{&unwatch_command, parse_command(text)};
  }
  const std::string_view rest = strip_command_prefix(text);
  const CommandEntry* command = find_command(rest.substr(0, rest.find_first_of(blanks)));
  if (command == nullptr) return std::nullopt;
  if (!prefixed && !is_whole_command(*command, rest)) return std::nullopt;  // a note
  return ReadCommand{command, parse_command(rest)};
}

std::optional<ReadCommand> read_message(const Message& message, std::int64_t own_id,
                                        const Database& db, bool log_content) {
  // A copy of someone's words, kept or passed on, is not the user's command.
  if (message.forwarded) return std::nullopt;
  std::optional<ReadCommand> read =
      read_command(message.text, is_saved_messages(message.chat, own_id), db.data().chat_ids);
  if (read && log_content) {
    const ParsedCommand& parsed = read->parsed;
    logging::get(log_target)
        ->info("Chat:{} parse_command: {} {} {}", message.chat.id, parsed.cmd,
               text::debug_list(parsed.params), parsed.text);
  } else if (read) {
    // The text (Fabric's input, say) and the options stay out of the log.
    const ParsedCommand& parsed = read->parsed;
    logging::get(log_target)
        ->info("Chat:{} parse_command: {} (options: {}, text: {} bytes, message {})",
               message.chat.id, parsed.cmd, parsed.params.size(), parsed.text.size(), message.id);
  }
  return read;
}

asio::awaitable<Answer> answer_command(Messenger& client, const Message& message,
                                       const ReadCommand& read, const ChatMap& chat_map,
                                       Database& db, const Services& services) {
  const CommandCall call{client, message, read.parsed, chat_map, db, services};
  asio::awaitable<Answer> run = read.command->run(call);
  co_return co_await std::move(run);
}

asio::awaitable<void> run_command(Messenger& client, Message message, ReadCommand read,
                                  ChatMap chat_map, Database& db, const Services& services) {
  asio::awaitable<Answer> run = answer_command(client, message, read, chat_map, db, services);
  Answer answer = co_await std::move(run);
  asio::awaitable<void> send = send_answer(client, message, std::move(answer), services);
  co_await std::move(send);
}

asio::awaitable<void> send_answer(Messenger& client, const Message& message, Answer answer,
                                  const Services& services) {
  if (answer.text.empty()) co_return;
  co_await send_response(client, message, answer.text, answer.file, services.max_answer_messages);
  if (!answer.srt.empty()) {
    co_await client.send_file(message.chat, answer.srt_file_name, std::string(subtitle_file_type),
                              std::move(answer.srt), message.id);
  }
}

asio::awaitable<void> handle_message(Messenger& client, const Message& message, std::int64_t own_id,
                                     ChatMap chat_map, Database& db, const Services& services) {
  std::optional<ReadCommand> read = read_message(message, own_id, db, services.log_content);
  if (!read) co_return;
  asio::awaitable<void> run =
      run_command(client, message, std::move(*read), std::move(chat_map), db, services);
  co_await std::move(run);
}

}  // namespace sorvanel::handlers::you_hander
