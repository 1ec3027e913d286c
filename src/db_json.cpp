// The data file's JSON form: lenient reading, one compact writing form. Kept apart from the
// store's file handling because nlohmann's templates make it the slowest file to compile.

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "db.hpp"
#include "error.hpp"

namespace sorvanel {
namespace {

using Json = nlohmann::json;

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return "a fractional number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unexpected value";
  }
}

std::int64_t integer_field(const Json& value, const std::string& field, std::int64_t min,
                           std::int64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      throw Error("`" + field + "` is out of range");
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) throw Error("`" + field + "` is out of range");
    return v;
  }
  throw Error("`" + field + "` must be an integer, not " + type_name(value));
}

std::string string_field(const Json& value, const std::string& field) {
  if (!value.is_string()) throw Error("`" + field + "` must be a string, not " + type_name(value));
  return value.get<std::string>();
}

std::vector<std::int64_t> chat_ids_field(const Json& value) {
  if (!value.is_array()) {
    throw Error("`chat_ids` must be an array of integers, not " + type_name(value));
  }
  std::vector<std::int64_t> ids;
  ids.reserve(value.size());
  for (const Json& element : value) {
    ids.push_back(integer_field(element, "chat_ids", std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()));
  }
  return ids;
}

AppData from_values(const Json& api_id, const Json& api_hash, const Json& chat_ids,
                    const Json* whisper_model, const Json* transcript_language) {
  AppData data;
  data.api_id = static_cast<std::int32_t>(integer_field(api_id, "api_id",
                                                        std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
  data.api_hash = string_field(api_hash, "api_hash");
  data.chat_ids = chat_ids_field(chat_ids);
  data.whisper_model = whisper_model != nullptr ? string_field(*whisper_model, "whisper_model")
                                                : default_whisper_model();
  // Files written before the setting existed lack it; the next write adds it.
  if (transcript_language != nullptr) {
    data.transcript_language = string_field(*transcript_language, "transcript_language");
  }
  return data;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the news,
// except "; last read: '...'", which quotes the file and so may quote the api_hash. The
// message keeps the line and column instead.
std::string without_exception_tag(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    const std::size_t close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  const std::size_t quote = s.find("; last read:");
  if (quote != std::string_view::npos) s = s.substr(0, quote);
  return std::string(s);
}
}  // namespace

std::string default_whisper_model() {
  return "BaseEn";
}

std::string default_transcript_language() {
  return "english";
}

AppData parse_app_data(std::string_view json) {
  // Only the record's own keys are checked for repeats; unknown values are skipped whole.
  std::set<std::string> seen;
  bool root_is_object = false;
  bool first_event = true;
  const Json::parser_callback_t no_repeats = [&](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
    if (first_event) {
      root_is_object = event == Json::parse_event_t::object_start;
      first_event = false;
    }
    if (event == Json::parse_event_t::key && depth == 1 && root_is_object) {
      const auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) {
        // The record's own names are named; another name is the file's content.
        const bool ours = key == "api_id" || key == "api_hash" || key == "chat_ids" ||
                          key == "whisper_model" || key == "transcript_language";
        throw Error(ours ? "duplicate field `" + key + "`" : std::string("a field appears twice"));
      }
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(json.begin(), json.end(), no_repeats);
  } catch (const Json::exception& e) {
    throw Error(without_exception_tag(e.what()));
  }

  if (doc.is_object()) {
    for (const char* required : {"api_id", "api_hash", "chat_ids"}) {
      if (!doc.contains(required)) throw Error(std::string("missing field `") + required + "`");
    }
    const auto model = doc.find("whisper_model");
    const auto language = doc.find("transcript_language");
    return from_values(doc["api_id"], doc["api_hash"], doc["chat_ids"],
                       model != doc.end() ? &*model : nullptr,
                       language != doc.end() ? &*language : nullptr);
  }
  if (doc.is_array()) {
    if (doc.size() < 3 || doc.size() > 5) {
      throw Error("expected an array of 3 to 5 values, found " + std::to_string(doc.size()));
    }
    return from_values(doc[0], doc[1], doc[2], doc.size() >= 4 ? &doc[3] : nullptr,
                       doc.size() == 5 ? &doc[4] : nullptr);
  }
  throw Error("expected an object or an array, found " + type_name(doc));
}

std::string to_json(const AppData& data) {
  nlohmann::ordered_json out;
  out["api_id"] = data.api_id;
  out["api_hash"] = data.api_hash;
  out["chat_ids"] = data.chat_ids;
  out["whisper_model"] = data.whisper_model;
  out["transcript_language"] = data.transcript_language;
  return out.dump();
}

}  // namespace sorvanel
