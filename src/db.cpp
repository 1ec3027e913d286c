#include "db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "error.hpp"
#include "files.hpp"
#include "logging.hpp"
#include "prompt.hpp"
#include "text.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel {
namespace {

const std::string log_target = logging::target::db;
constexpr std::string_view file_name = "sorvanel.json";
// The record is a few hundred bytes; a file far bigger than any list of chats is not ours.
constexpr std::uintmax_t max_file_size = 4 << 20;

using files::quoted;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::int32_t parse_api_id(const std::string& value) {
  const auto parsed = text::parse_i32(value);
  if (!parsed.value) throw Error("Invalid Telegram api_id \"" + value + "\": " + parsed.error);
  return static_cast<std::int32_t>(*parsed.value);
}

std::vector<std::int64_t> parse_chat_ids(const std::optional<std::string>& value) {
  std::vector<std::int64_t> ids;
  if (!value || value->empty()) return ids;
  std::string_view rest = *value;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    const auto parsed = text::parse_i64(piece);
    if (!parsed.value) {
      throw Error("Invalid chat id \"" + std::string(piece) + "\" in CHAT_IDS: " + parsed.error);
    }
    ids.push_back(*parsed.value);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// The normal form of a transcript language from `where`; a value that is not accepted ends the
// start-up with the list of those that are.
std::string checked_transcript_language(const std::string& value, const std::string& where) {
  if (auto normal = whisper::transcript_language_setting(value)) return *normal;
  throw Error(where + ": the transcript language \"" + value +
              "\" is unknown; accepted values: " + whisper::transcript_language_list());
}

// A typed api_hash is not checked, but an empty one is no credential: it would stay in the
// data file, and Telegram refuses every sign-in with it.
std::string typed_api_hash(const std::string& answer) {
  if (answer.empty()) throw Error("Invalid Telegram api_hash: it is empty");
  return answer;
}

// A value from the console, asked for again while `parse` refuses it (throwing Error with the
// reason) and `sources.refused` allows. No answer at all ends the start-up.
template <class Parse>
auto ask_until_accepted(const FirstRunSources& sources, std::string_view question, bool secret,
                        const char* failure, Parse parse) -> decltype(parse(std::string())) {
  for (int again = 0;; ++again) {
    std::string answer;
    try {
      answer = sources.ask(question, secret);
    } catch (const NoConsoleError&) {
      throw;  // says itself what to do
    } catch (const std::exception& e) {
      throw Error(std::string(failure) + " " + e.what());
    }
    try {
      return parse(answer);
    } catch (const Error& e) {
      if (again == max_asks_again || !sources.refused || !sources.refused(e.what())) throw;
    }
  }
}

AppData first_record(const std::filesystem::path& data_dir, const FirstRunSources& sources) {
  auto log = logging::get(log_target);
  log->info("Create Telegram Application Credentials: ");
  log->info("https://core.telegram.org/api/obtaining_api_id");

  const std::filesystem::path cache_dir = data_dir / "cache";
  std::error_code ec;
  if (!std::filesystem::is_directory(data_dir, ec) ||
      !std::filesystem::is_directory(cache_dir, ec)) {
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) throw os_error("Unable to create the data directory " + quoted(cache_dir), ec);
  }

  AppData data;
  // The api_id is settled before the api_hash is asked for. The environment's values are used
  // as they are set.
  if (auto id = sources.env("TELEGRAM_API_ID")) {
    data.api_id = parse_api_id(*id);
  } else {
    data.api_id = ask_until_accepted(sources, "Telegram api_id: ", false,
                                     "Unable to continue without a Telegram api_id.", parse_api_id);
  }
  if (auto hash = sources.env("TELEGRAM_API_HASH")) {
    data.api_hash = *hash;
  } else {
    // A credential: typed without echo, so that it stays out of the terminal's scrollback.
    data.api_hash =
        ask_until_accepted(sources, "Telegram api_hash: ", true,
                           "Unable to continue without a Telegram api_hash.", typed_api_hash);
  }
  data.chat_ids = parse_chat_ids(sources.env("CHAT_IDS"));
  data.whisper_model = sources.env("WHISPER_MODEL").value_or(default_whisper_model());
  if (auto language = sources.env("WHISPER_LANGUAGE")) {
    data.transcript_language = checked_transcript_language(*language, "Invalid WHISPER_LANGUAGE");
  }
  return data;
}

AppData load_file(const std::filesystem::path& file) {
  const std::string context = "Unable to read the data file " + quoted(file);
  const std::string content = files::read_bounded(file, max_file_size, context);
  if (!text::is_valid_utf8(content)) {
    throw Error(context + ": not valid UTF-8");
  }
  AppData data;
  try {
    data = parse_app_data(content);
  } catch (const std::exception& e) {
    throw Error("Invalid data file " + quoted(file) + ": " + e.what());
  }
  data.transcript_language =
      checked_transcript_language(data.transcript_language, "Invalid data file " + quoted(file));
  return data;
}

}  // namespace

FirstRunSources FirstRunSources::process() {
  const Console console = standard_console();
  return FirstRunSources{
      process_env,
      [console](std::string_view question, bool secret) {
        return secret ? ask_needed_secret(console, question) : ask_needed(console, question);
      },
      [console](std::string_view reason) { return tell_refused(console, reason); }};
}

Database::Database(std::filesystem::path data_dir, AppData data, bool loaded)
    : data_dir_(std::move(data_dir)),
      file_(data_dir_ / file_name),
      data_(std::move(data)),
      loaded_(loaded) {}

Database Database::new_() {
  return new_("./data", FirstRunSources::process());
}

Database Database::new_(const std::filesystem::path& data_dir, const FirstRunSources& sources) {
  const std::filesystem::path file = data_dir / file_name;
  // Any entry at that path counts as the data file, also one that turns out unreadable; so
  // does a path that cannot be looked at, and reading it then names the problem.
  struct stat st {};
  const bool present = ::lstat(file.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  if (present) return Database(data_dir, load_file(file), true);
  return Database(data_dir, first_record(data_dir, sources), false);
}

void Database::save() {
  try {
    write_file();
  } catch (const std::exception& e) {
    logging::get(log_target)->error("Failed to save {}: {}", quoted(file_), e.what());
  }
}

// A reader sees the old record or the new one, never a half-written file.
void Database::write_file() const {
  files::write_atomically(file_, to_json(data_));
}

void Database::add_chat_id(std::int64_t chat_id) {
  data_.chat_ids.push_back(chat_id);
  save();
}

void Database::remove_chat_id(std::int64_t chat_id) {
  std::erase(data_.chat_ids, chat_id);
  save();
}

std::string Database::set_whisper_model(std::string name) {
  data_.whisper_model = std::move(name);
  save();
  return "Set whisper model to: " + data_.whisper_model;
}

std::string Database::set_transcript_language(std::string_view value) {
  std::optional<std::string> normal = whisper::transcript_language_setting(value);
  if (!normal) {
    return "Unknown transcript language \"" + std::string(value) +
           "\". Accepted values: " + whisper::transcript_language_list();
  }
  data_.transcript_language = std::move(*normal);
  save();
  return "Set transcript language to: " + data_.transcript_language;
}

}  // namespace sorvanel
