#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

// Turns the first audio track of a media file (MP4 family, Ogg, Matroska/WebM, MP3, WAV or
// FLAC; any codec FFmpeg decodes) into a WAV file beside it ("<input>.wav"), 16 kHz, mono,
// 16-bit, which later calls reuse as it is. FFmpeg runs in a child process of its own, the
// converter (sorvanel-convert), which holds nothing of the program: no keys, no session, no
// sockets, no environment; it gets the input path, the output path and the length limit, and
// confines itself to those files before it reads a byte of the media.
namespace sorvanel::whisper {

struct ConversionOptions {
  // Audio longer than this many minutes stops the conversion with an error that names
  // SORVANEL_TRANSCRIBE_MAX_MINUTES, whatever the file declares; 0: no limit.
  std::int64_t max_minutes = 0;
  // When it turns true the converter is killed and the conversion throws.
  const std::atomic<bool>* cancelled = nullptr;
  // The converter executable; empty: the one installed with the program.
  std::filesystem::path converter{};
};

// The converter installed with the running executable: "../libexec/sorvanel/sorvanel-convert"
// from its folder (/usr/bin/sorvanel and /usr/libexec/sorvanel/sorvanel-convert in the
// package, src/ and libexec/sorvanel/ in the build tree).
std::filesystem::path installed_converter();

// Blocking: run it off the event loop. Returns the WAV path. Throws Error with a readable
// message ("No audio track found", "Unsupported codec: ...", a file or demuxer error, a
// container of a kind not read, "the converter stopped (signal 11)" when the converter
// crashed). The file is written under a temporary name and renamed into place only when
// complete, so a conversion that fails or is cut off never leaves a WAV file that passes for
// finished. A cached WAV file of an earlier version's format (the media's own channels and
// rate) is converted again.
std::string convert_audio(const std::string& input, const ConversionOptions& options = {});

}  // namespace sorvanel::whisper
