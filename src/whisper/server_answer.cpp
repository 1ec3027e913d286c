#include "whisper/server_answer.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "error.hpp"

namespace sorvanel::whisper {
namespace {

using Json = nlohmann::json;

// Longer than any audio the program transcribes; keeps the hundredths far inside 64 bits.
constexpr double max_seconds = 24 * 3600;

// Seconds as hundredths, as whisper.cpp counts them (it writes t * 0.01).
std::int64_t hundredths(const Json& segment, const char* field, std::size_t index) {
  const auto found = segment.find(field);
  if (found == segment.end() || !found->is_number()) {
    throw Error("segment " + std::to_string(index + 1) + " has no number \"" + field + "\"");
  }
  const double seconds = found->get<double>();
  if (!std::isfinite(seconds) || seconds < 0 || seconds > max_seconds) {
    throw Error("segment " + std::to_string(index + 1) + " has \"" + field +
                "\" outside 0 to a day: " + found->dump());
  }
  return std::llround(seconds * 100);
}

}  // namespace

ServerAnswer parse_server_answer(std::string_view body) {
  if (body.size() > max_server_answer) throw Error("the answer is larger than 16 MiB");
  // Without exceptions: a parse error comes back as a discarded value.
  const Json answer = Json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_discarded()) throw Error("the answer is not JSON");
  if (!answer.is_object()) throw Error("the answer is not a JSON object");
  ServerAnswer out;
  if (const auto language = answer.find("language"); language != answer.end()) {
    if (!language->is_string()) throw Error("\"language\" is not a string");
    out.language = language->get<std::string>();
  }
  const auto segments = answer.find("segments");
  if (segments == answer.end() || !segments->is_array()) {
    throw Error("the answer has no \"segments\" array");
  }
  out.transcript.reserve(segments->size());
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const Json& segment = (*segments)[i];
    if (!segment.is_object()) throw Error("segment " + std::to_string(i + 1) + " is no object");
    TranscriptSegment parsed;
    parsed.start = hundredths(segment, "start", i);
    parsed.end = hundredths(segment, "end", i);
    if (parsed.end < parsed.start) {
      throw Error("segment " + std::to_string(i + 1) + " ends before it starts");
    }
    const auto text = segment.find("text");
    if (text == segment.end() || !text->is_string()) {
      throw Error("segment " + std::to_string(i + 1) + " has no string \"text\"");
    }
    // The parser took only valid UTF-8.
    parsed.text = text->get<std::string>();
    out.transcript.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace sorvanel::whisper
