#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Turns the first audio track of a media file (MP4 family, Ogg, Matroska/WebM, MP3, WAV or
// FLAC; any codec FFmpeg decodes) into a WAV file beside it ("<input>.wav"), which later calls
// reuse as it is. The file's channels and rate are those the decoder gives.
namespace sorvanel::whisper {

// Blocking: run it off the event loop. Returns the WAV path. Throws Error with a readable
// message ("No audio track found", "Unsupported codec: ...", a file or demuxer error, a
// container of a kind not read). The file is written under a temporary name and renamed into
// place only when complete, so a conversion that fails or is cut off never leaves a WAV file
// that passes for finished.
struct ConversionOptions {
  // Audio longer than this many minutes stops the conversion with an error that begins with
  // "🚫 " and names SORVANEL_TRANSCRIBE_MAX_MINUTES, whatever the file declares; 0: no limit.
  std::int64_t max_minutes = 0;
  // When it turns true the conversion stops between packets and throws.
  const std::atomic<bool>* cancelled = nullptr;
};
std::string convert_audio(const std::string& input, const ConversionOptions& options = {});

}  // namespace sorvanel::whisper
