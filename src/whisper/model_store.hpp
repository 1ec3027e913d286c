#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http.hpp"
#include "whisper/library.hpp"

struct whisper_context;

// Where Whisper models come from: the model repository, a folder that keeps them, their
// SHA-1 digests; and the loading of a model into a whisper.cpp context.
namespace sorvanel::whisper {

enum class WhisperModelKind {
  TinyEn,
  Tiny,
  BaseEn,
  Base,
  SmallEn,
  Small,
  MediumEn,
  Medium,
  LargeV1,
  LargeV2,
  LargeV3,
};

// "tiny.en.bin", "base.bin", "large-v3.bin", ...: the file name after "ggml-".
std::string_view model_file_name(WhisperModelKind kind);

// SHA-1 digests (40 lower-case hexadecimal digits) of the published ggml model files by file
// name ("ggml-base.en.bin"), as whisper.cpp's models listing gives them.
const std::map<std::string, std::string, std::less<>>& published_model_sha1();

// The SHA-1 of a model file's bytes in the table's form. Throws WhisperError(ModelFetch)
// when it cannot be computed.
std::string sha1_hex(std::string_view bytes);
// The same for SHA-256 (64 lower-case hexadecimal digits).
std::string sha256_hex(std::string_view bytes);

// Where models come from: the repository address (ends in "/"), optionally a folder that
// keeps downloaded models between transcriptions, and SHA-1 and SHA-256 digests by file name
// that win over the published ones (and admit files the listing does not name); a SHA-256 pin
// wins over a SHA-1 pin of the same file.
struct ModelSource {
  std::string repository_url;
  std::optional<std::filesystem::path> keep_dir;
  std::map<std::string, std::string> sha1_pins;
  std::map<std::string, std::string> sha256_pins{};
};

// Where the voice activity model comes from: its repository (ends in "/") and its file name
// there ("ggml-silero-v6.2.0.bin"). It is kept in the Whisper models' folder and pinned by
// their pins.
struct VadModelSource {
  std::string repository_url;
  std::string file_name;
  bool operator==(const VadModelSource&) const = default;
};

// A checked voice activity model file, held whole: it is under a megabyte.
struct VadModel {
  std::string name;
  std::string bytes;
};

struct WhisperContextFree {
  void operator()(whisper_context* context) const;
};
// A loaded model; released with whisper_free when it goes.
using LoadedModel = std::unique_ptr<whisper_context, WhisperContextFree>;

// Blocking. Downloads "ggml-<file name>" from the repository into memory (the body must have
// the length its Content-Length declares) or, with a keep folder, loads it from there when
// present and stores a fresh download there. Every model is checked against its SHA-1 (the
// source's pin, else the published digest) before it is loaded or kept: a file without a
// known digest is not fetched, a download that does not match is dropped, a kept file that
// does not match is removed (kept files are checked once per process). Throws WhisperError
// (ModelFetch names the file and both digests); `cancelled` stops a download in progress.
LoadedModel fetch_model(WhisperModelKind kind, const ModelSource& source,
                        const std::atomic<bool>* cancelled = nullptr);

// Builds a context from model bytes in memory (GPU off). Throws WhisperError (ModelLoad).
LoadedModel load_model(std::string_view bytes);

// Blocking. The voice activity model of `vad`: from the keep folder of `models` when it is
// there and still has the digest it was checked against, else downloaded (and kept, with that
// digest beside it as "<file>.sha256"). whisper.cpp publishes no digest of it, so a download
// is checked against the SHA-256 that the host names for the file it sends (the large-file
// object id in X-Linked-Etag, else the ETag, of the answer or of a redirect to it), unless the
// file is pinned in `models`, which wins. Throws WhisperError (ModelFetch: no digest to check
// against, a mismatch, a failed download; Cancelled).
VadModel fetch_vad_model(const VadModelSource& vad, const ModelSource& models,
                         const std::atomic<bool>* cancelled = nullptr);

// The SHA-256 the host names in these headers (names in lower case): X-Linked-Etag, else ETag,
// quotes and a weak prefix ("W/") stripped, lower-cased; nullopt unless it is 64 hexadecimal
// digits (an ETag may be anything else, an MD5 for one).
std::optional<std::string> host_sha256(
    const std::vector<std::pair<std::string, std::string>>& headers);

// Blocking. GET of a model file of at most `max_bytes`: its failures are ModelFetch errors
// (Cancelled when `cancelled` stopped it), the message the HTTP error's.
http::Response get_model_file(const std::string& url, std::size_t max_bytes,
                              const std::atomic<bool>* cancelled);

}  // namespace sorvanel::whisper
