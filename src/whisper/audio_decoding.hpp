#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "whisper/wav.hpp"

// The converter's work, with FFmpeg: demux the media, decode its first audio track and bring
// every decoded frame with libswresample to 16 kHz mono 16-bit (all channels mixed down) into
// the WAV file. Runs in the converter process only.
namespace sorvanel::whisper {

// Where the decoding's log lines go.
struct DecodingLog {
  std::function<void(const std::string&)> info;
  std::function<void(const std::string&)> warn;
};

// Media of more channels or a higher rate is refused: nothing people send holds more, and the
// resampler's work grows with both.
inline constexpr int max_channels = 8;
inline constexpr int max_sample_rate = 384000;

// Decodes the media file open at `fd` into `wav` (of speech_format), which the caller then
// finishes. Throws Error with a readable message: the container cannot be read or is of a kind
// not read, "No audio track found", "Unsupported codec: ...", too many channels or too high a
// rate, the audio is longer than `max_minutes` (0: no limit), a write failed. A packet that
// does not decode is a warn line; a read error of the container ends the audio there.
void decode_to_wav(int fd, WavWriter& wav, std::int64_t max_minutes, const DecodingLog& log);

}  // namespace sorvanel::whisper
