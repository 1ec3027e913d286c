#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Where models come from: the repository address (ends in "/"), optionally a folder that
// keeps downloaded models between transcriptions, and SHA-1 digests by file name that win
// over the published ones (and admit files the listing does not name).
struct ModelSource {
  std::string repository_url;
  std::optional<std::filesystem::path> keep_dir;
  std::map<std::string, std::string> sha1_pins;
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

}  // namespace sorvanel::whisper
