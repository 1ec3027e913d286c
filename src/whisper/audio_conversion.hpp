#pragma once

#include <atomic>
#include <string>

// Turns the first AAC track of a media file into a WAV file beside it ("<input>.wav"), which
// later calls reuse as it is.
namespace sorvanel::whisper {

// Blocking: run it off the event loop. Returns the WAV path. Throws Error with a readable
// message ("No AAC track found", "Unsupported codec: ...", a file or demuxer error). The file
// is written under a temporary name and renamed into place only when complete, so a
// conversion that fails or is cut off never leaves a WAV file that passes for finished.
// When `cancelled` turns true the conversion stops between packets and throws.
std::string convert_audio(const std::string& input, const std::atomic<bool>* cancelled = nullptr);

}  // namespace sorvanel::whisper
