#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The application data store: the few settings kept across runs, in ./data/sorvanel.json.
namespace sorvanel {

// The transcript language used when none is set: "english" (translated into English).
std::string default_transcript_language();

struct AppData {
  std::int32_t api_id = 0;
  std::string api_hash;                // a credential: never logged
  std::vector<std::int64_t> chat_ids;  // watched chats, in the order they were added
  std::string whisper_model;
  // The transcript's language: "english", "original" or a whisper.cpp code, in its normal
  // form (whisper/transcript_language.hpp).
  std::string transcript_language = default_transcript_language();
  bool operator==(const AppData&) const = default;
};

// The model used when none is named: "BaseEn".
std::string default_whisper_model();

// Reads the data file's JSON: an object with the keys in any order (unknown keys ignored, a
// key twice refused, "whisper_model" and "transcript_language" optional) or an array of the
// values in field order (the fourth and fifth optional). The transcript language is taken as
// written; the store checks it. Throws Error describing what is wrong.
AppData parse_app_data(std::string_view json);

// The file form: compact JSON, keys in field order, no line break at the end.
std::string to_json(const AppData& data);

// Where the values of a first record come from.
struct FirstRunSources {
  // An environment variable; nullopt when it is unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char* name)> env;
  // A console question that needs an answer (ask_needed(), or ask_needed_secret() when
  // `secret`): the trimmed answer; throws NoConsoleError when the input has ended, IoError
  // when it fails.
  std::function<std::string(std::string_view question, bool secret)> ask;
  // An answer was refused for `reason`: true when the question may be asked again, the
  // reason told to the person (tell_refused()). Unset: never.
  std::function<bool(std::string_view reason)> refused;

  // The process environment and the standard console.
  static FirstRunSources process();
};

class Database {
 public:
  // Loads ./data/sorvanel.json, or builds a first record when there is none (from the
  // environment and console questions, creating ./data/cache). Does not write the file.
  // A refused answer (an api_id that is no number, an empty api_hash) is asked for again
  // where `sources.refused` allows, at most max_asks_again times.
  // Throws Error when the file cannot be read or parsed, holds a transcript language that is
  // not accepted, or no first record can be built (NoConsoleError when an answer is needed
  // and the input has ended).
  // (`new` is a keyword, hence the underscore.)
  static Database new_();
  static Database new_(const std::filesystem::path& data_dir, const FirstRunSources& sources);

  const AppData& data() const { return data_; }
  const std::filesystem::path& file_path() const { return file_; }
  // True when the record was read from the file, false for a first record built by new_().
  bool loaded() const { return loaded_; }

  // Writes the whole record to the file, atomically and readable by the owner only. A failure
  // is logged; the record in memory stays as it is.
  void save();

  // Appends the id (also when it is already listed), then saves.
  void add_chat_id(std::int64_t chat_id);
  // Removes every occurrence of the id, then saves (also when it was not listed).
  void remove_chat_id(std::int64_t chat_id);
  std::vector<std::int64_t> get_chat_ids() const { return data_.chat_ids; }
  // Stores the name unchecked, saves, and returns "Set whisper model to: " + name.
  std::string set_whisper_model(std::string name);
  // Stores the value's normal form when it is an accepted transcript language, saves, and
  // returns "Set transcript language to: " + it; refuses any other value, storing nothing,
  // with an answer that lists the accepted values.
  std::string set_transcript_language(std::string_view value);

 private:
  Database(std::filesystem::path data_dir, AppData data, bool loaded);
  void write_file() const;

  std::filesystem::path data_dir_;
  std::filesystem::path file_;
  AppData data_;
  bool loaded_;
};

}  // namespace sorvanel
