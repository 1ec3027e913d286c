// The voice activity model's fetch and keep (declared in model_store.hpp).
#include <filesystem>
#include <optional>

#include "files.hpp"
#include "http.hpp"
#include "text.hpp"
#include "whisper/log.hpp"
#include "whisper/model_store.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;

// The Silero model whisper.cpp uses is under a megabyte; anything far larger is not it.
constexpr std::size_t max_vad_model_bytes = 64u << 20;

// The digest a file must have, and of which kind: a pin of `models`, else the one recorded
// when the file was downloaded, else nothing.
struct Expected {
  bool sha256 = true;
  std::string hex;
  std::string why;  // "pinned", "recorded at download", "named by the host"
  const char* algorithm() const { return sha256 ? "SHA-256" : "SHA-1"; }
  std::string of(std::string_view bytes) const {
    return sha256 ? sha256_hex(bytes) : sha1_hex(bytes);
  }
};

std::optional<Expected> pinned(const std::string& name, const ModelSource& models) {
  if (const auto pin = models.sha256_pins.find(name); pin != models.sha256_pins.end()) {
    return Expected{true, pin->second, "pinned"};
  }
  if (const auto pin = models.sha1_pins.find(name); pin != models.sha1_pins.end()) {
    return Expected{false, pin->second, "pinned"};
  }
  return std::nullopt;
}

fs::path record_path(const fs::path& kept) {
  return kept.string() + ".sha256";
}

// The SHA-256 written beside a kept file when it was downloaded.
std::optional<Expected> recorded(const fs::path& kept) {
  std::error_code ec;
  if (!fs::is_regular_file(record_path(kept), ec)) return std::nullopt;
  try {
    std::string hex = files::read_bounded(record_path(kept), 100, "cannot read the record");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    if (!text::is_lower_hex(hex, 64)) return std::nullopt;
    return Expected{true, hex, "recorded at download"};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void forget_kept(const fs::path& kept) {
  std::error_code ignored;
  fs::remove(kept, ignored);
  fs::remove(record_path(kept), ignored);
}

// The kept file when it still has the digest it must have; otherwise it goes.
std::optional<VadModel> load_kept(const std::string& name, const fs::path& kept,
                                  const ModelSource& models) {
  std::error_code ec;
  if (!fs::is_regular_file(kept, ec)) return std::nullopt;
  std::optional<Expected> expected = pinned(name, models);
  if (!expected) expected = recorded(kept);
  if (!expected) {
    log()->warn(
        "The kept voice activity model {} has no digest to check it against; it is fetched "
        "again",
        files::quoted(kept));
    forget_kept(kept);
    return std::nullopt;
  }
  std::string bytes;
  try {
    bytes = files::read_bounded(kept, max_vad_model_bytes, "cannot read " + files::quoted(kept));
  } catch (const std::exception& e) {
    log()->warn("{}; it is fetched again", e.what());
    forget_kept(kept);
    return std::nullopt;
  }
  if (const std::string actual = expected->of(bytes); actual != expected->hex) {
    log()->warn("The kept voice activity model {} has {} {}, expected {} ({}); it is fetched again",
                files::quoted(kept), expected->algorithm(), actual, expected->hex, expected->why);
    forget_kept(kept);
    return std::nullopt;
  }
  log()->info("Loading kept voice activity model: {}", files::quoted(kept));
  return VadModel{name, std::move(bytes)};
}

// Stores a checked download with its SHA-256 beside it. A failure costs the next transcription
// a download, so it is logged, not raised.
void keep(const fs::path& kept, const VadModel& model) {
  try {
    fs::create_directories(kept.parent_path());
    // The record first: a file without one is fetched again, never trusted unchecked.
    files::write_atomically(record_path(kept), sha256_hex(model.bytes) + "\n");
    files::write_atomically(kept, model.bytes);
  } catch (const std::exception& e) {
    forget_kept(kept);
    log()->warn("Cannot keep the voice activity model in {}: {}", files::quoted(kept), e.what());
  }
}

[[noreturn]] void fail(const std::string& message) {
  throw WhisperError(WhisperError::Kind::ModelFetch, message);
}

}  // namespace

std::optional<std::string> host_sha256(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto find = [&](std::string_view wanted) -> std::optional<std::string> {
    for (const auto& [name, value] : headers) {
      if (name == wanted) return value;
    }
    return std::nullopt;
  };
  std::optional<std::string> value = find("x-linked-etag");
  if (!value) value = find("etag");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string hex = text::ascii_lower(v);
  if (!text::is_lower_hex(hex, 64)) return std::nullopt;
  return hex;
}

VadModel fetch_vad_model(const VadModelSource& vad, const ModelSource& models,
                         const std::atomic<bool>* cancelled) {
  const std::string& name = vad.file_name;
  const std::string url = vad.repository_url + name;
  std::optional<fs::path> kept;
  if (models.keep_dir) {
    kept = *models.keep_dir / name;
    if (std::optional<VadModel> model = load_kept(name, *kept, models)) return std::move(*model);
  }

  log()->trace("Downloading voice activity model {}", url);
  http::Response response = get_model_file(url, max_vad_model_bytes, cancelled);
  if (!response.content_length || response.body.size() != *response.content_length) {
    fail("GET " + url + ": the body has " + std::to_string(response.body.size()) +
         " bytes, not the length the response declares");
  }
  // The answer's own digest first, then that of the redirect to it (the model host names the
  // file's object id there, its storage may name something else).
  std::optional<std::string> from_host = host_sha256(response.headers);
  if (!from_host) from_host = host_sha256(response.earlier_headers);
  if (from_host) {
    log()->info("The model host gives SHA-256 {} for {}", *from_host, name);
  }
  std::optional<Expected> expected = pinned(name, models);
  if (!expected && from_host) expected = Expected{true, *from_host, "named by the host"};
  if (!expected) {
    fail("GET " + url + ": the host names no SHA-256 for " + name +
         " (X-Linked-Etag or ETag), so it cannot be checked; pin one with "
         "SORVANEL_WHISPER_MODEL_SHA256=" +
         name + "=<64 hex digits>");
  }
  if (const std::string actual = expected->of(response.body); actual != expected->hex) {
    fail("GET " + url + ": " + name + " has " + expected->algorithm() + " " + actual +
         ", expected " + expected->hex + " (" + expected->why + "); it was not kept");
  }
  log()->info("Downloaded voice activity model: {}", url);
  VadModel model{name, std::move(response.body)};
  if (kept) keep(*kept, model);
  return model;
}

}  // namespace sorvanel::whisper
