// The command handler: what each command word does and how the answer reaches the user.

#include "handlers/you_hander.hpp"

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

enum class Command {
  Help,
  Ids,
  ChatAdd,
  ChatRemove,
  Patterns,
  Models,
  ChangeDefaultModel,
  Fabric,
  Whisper,
  Subtitles,
  WhisperModel,
  WhisperLanguage,
};

// Every command has a long and a short word, compared case-sensitively.
std::optional<Command> find_command(std::string_view word) {
  static constexpr std::pair<std::string_view, Command> table[] = {
      {"help", Command::Help},
      {"start", Command::Help},
      {"ids", Command::Ids},
      {"chatIds", Command::Ids},
      {"chatAdd", Command::ChatAdd},
      {"a", Command::ChatAdd},
      {"chatRemove", Command::ChatRemove},
      {"r", Command::ChatRemove},
      {"patterns", Command::Patterns},
      {"l", Command::Patterns},
      {"models", Command::Models},
      {"L", Command::Models},
      {"changeDefaultModel", Command::ChangeDefaultModel},
      {"d", Command::ChangeDefaultModel},
      {"fabric", Command::Fabric},
      {"f", Command::Fabric},
      {"whisper", Command::Whisper},
      {"w", Command::Whisper},
      {"subtitles", Command::Subtitles},
      {"srt", Command::Subtitles},
      {"whisperModel", Command::WhisperModel},
      {"wm", Command::WhisperModel},
      {"whisperLanguage", Command::WhisperLanguage},
      {"wl", Command::WhisperLanguage},
  };
  for (const auto& [name, command] : table) {
    if (name == word) return command;
  }
  return std::nullopt;
}

const std::string no_audio = "Message has no audio";

// The answer to a message that is no command: a whole text that is the id of a watched chat
// unwatches it.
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
asio::awaitable<std::string> output_or_failure(asio::awaitable<std::string> run) {
  std::string failure;
  try {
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

std::optional<ParsedCommand> read_command(std::string_view text, bool saved_messages) {
  if (!saved_messages && !(text.starts_with('/') || text.starts_with('!'))) return std::nullopt;
  const std::string_view rest = strip_command_prefix(text);
  ParsedCommand parsed = parse_command(rest);
  // The grammar takes the first word anywhere in the text; a command's word comes first.
  if (!rest.starts_with(parsed.cmd)) return ParsedCommand{};
  return parsed;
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
    const Services& services, WhisperProgress& progress) {
  progress.downloading = true;
  Messenger::DownloadProgress heard = [&progress](std::int64_t written) {
    progress.downloaded = written;
  };
  asio::awaitable<CachedMedia> download = download_media(*replied.media, client, replied.chat.id,
                                                         replied.id, services, std::move(heard));
  Attempt<CachedMedia> cached = co_await attempt(std::move(download));
  progress.downloading = false;
  if (cached.failure) {
    co_return whisper::only_text("🚫 Failed to download media: " + cached.error());
  }
  Services::TranscriptionProgress report = [&progress](int percent) {
    progress.percent.store(percent);
  };
  // The lease keeps the file in the cache until the transcript is made.
  co_return co_await services.transcribe_media(cached.value->path, std::move(model),
                                               std::move(language), std::move(report));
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
    co_return whisper::only_text("🚫 Not transcribed: " + *over);
  }
  WhisperProgress progress;
  progress.total = replied.media->size();
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<whisper::MediaTranscript> work = download_and_transcribe(
      client, replied, std::move(model), std::move(language), services, progress);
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
  if (transcript.failed()) co_return FabricInput{{}, std::move(transcript.text)};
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
  if (transcript.failed()) co_return Subtitles{std::move(transcript.text)};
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

asio::awaitable<void> handle_message(Messenger& client, const Message& message, std::int64_t own_id,
                                     ChatMap chat_map, Database& db, const Services& services) {
  const std::optional<ParsedCommand> read =
      read_command(message.text, is_saved_messages(message.chat, own_id));
  // A message to someone else that is no command is not read, not even logged.
  if (!read) co_return;
  const ParsedCommand& parsed = *read;
  logging::get(log_target)
      ->info("Chat:{} parse_command: {} {} {}", message.chat.id, parsed.cmd,
             text::debug_list(parsed.params), parsed.text);
  const std::optional<std::string> first_param =
      parsed.params.empty() ? std::nullopt : std::optional<std::string>(parsed.params.front());

  std::string answer;
  // The file a long answer is attached as.
  AnswerFile file{"answer.txt"};
  // The subtitles a subtitle command sends beside its answer.
  Subtitles subtitles;
  const std::optional<Command> command = find_command(parsed.cmd);
  if (!command) {
    answer = chat_id_test(db, message.text);
  } else {
    switch (*command) {
      case Command::Help:
        answer = help_text;
        break;
      case Command::Ids:
        answer = pretty_print_chat_map(chat_map, 0);
        file.name = "chat-ids.txt";
        break;
      case Command::ChatAdd:
        answer = first_param ? enable_chat(db, *first_param) : "Usage: /chatAdd <id>";
        break;
      case Command::ChatRemove:
        answer = first_param ? disable_chat(db, *first_param) : "Usage: /chatRemove <id>";
        break;
      case Command::Patterns: {
        asio::awaitable<std::string> run = services.patterns();
        answer = co_await output_or_failure(std::move(run));
        file.name = "fabric-patterns.txt";
        break;
      }
      case Command::Models: {
        asio::awaitable<std::string> run = services.models();
        answer = co_await output_or_failure(std::move(run));
        file.name = "fabric-models.txt";
        break;
      }
      case Command::ChangeDefaultModel:
        if (first_param) {
          asio::awaitable<std::string> run = services.change_default_model(*first_param);
          answer = co_await output_or_failure(std::move(run));
        } else {
          answer = "Usage: /changeDefaultModel <model>";
        }
        file.name = "fabric-answer.txt";
        break;
      case Command::Fabric: {
        file.name = "fabric-answer.txt";
        std::string input = parsed.text;
        // Without a text of its own, the command works on the message it replies to.
        if (input.empty() && message.reply_to_id) {
          asio::awaitable<FabricInput> of_reply =
              fabric_input_of_reply(client, message, db, services);
          FabricInput replied = co_await std::move(of_reply);
          if (replied.failure) {
            answer = std::move(*replied.failure);
            break;
          }
          input = std::move(replied.text);
        }
        answer = co_await run_fabric(parsed.params, std::move(input), services);
        break;
      }
      case Command::Whisper:
        // A model named here serves this one run; the stored one stays.
        answer =
            co_await run_whisper(client, message, first_param.value_or(db.data().whisper_model),
                                 db.data().transcript_language, services);
        file.name = "transcript.txt";
        break;
      case Command::Subtitles: {
        asio::awaitable<Subtitles> made =
            run_subtitles(client, message, first_param.value_or(db.data().whisper_model),
                          db.data().transcript_language, services);
        subtitles = co_await std::move(made);
        answer = subtitles.text;
        file.name = "transcript.txt";
        break;
      }
      case Command::WhisperModel:
        answer = first_param ? db.set_whisper_model(*first_param) : db.data().whisper_model;
        break;
      case Command::WhisperLanguage:
        answer =
            first_param ? db.set_transcript_language(*first_param) : db.data().transcript_language;
        break;
    }
  }

  if (answer.empty()) co_return;
  co_await send_response(client, message, answer, file, services.max_answer_messages);
  if (!subtitles.srt.empty()) {
    co_await client.send_file(message.chat, subtitles.file_name, std::string(subtitle_file_type),
                              std::move(subtitles.srt), message.id);
  }
}

}  // namespace sorvanel::handlers::you_hander
