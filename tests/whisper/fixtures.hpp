#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

// Media and model files made at test time with the real tools: espeak-ng speaks a sentence,
// Debian's ffmpeg packs it into MP4/M4A/Ogg files, and make_ggml_model.py writes a tiny
// Whisper model whose transcript is known in advance. Made once per test run (or program).
namespace sorvanel::testing {

struct MediaFixtures {
  std::filesystem::path dir;
  std::filesystem::path video_mp4;       // small video + AAC stereo 44100 Hz, moov first
  std::filesystem::path mono_m4a;        // AAC mono 16000 Hz
  std::filesystem::path speech_m4a;      // the same audio as video_mp4, alone
  std::filesystem::path two_tracks_mp4;  // AAC stereo 44100 Hz speech, then AAC mono 8000 Hz tone
  std::filesystem::path speech_wav;      // espeak-ng's own output: mono 22050 Hz PCM
  std::filesystem::path opus_ogg;        // a voice message: Opus in Ogg, mono 48 kHz
  std::filesystem::path round_mp4;       // a round video: square picture, AAC mono 44100 Hz
  std::filesystem::path speech_mp3;      // an audio file: MP3 mono 44100 Hz
  std::filesystem::path opus_mkv;        // Opus mono in Matroska, without CRC elements
  std::filesystem::path silent_mp4;      // a video without an audio stream
  std::filesystem::path silence_ogg;     // a voice message of 30 s of digital silence
  std::filesystem::path noise_ogg;       // a voice message of 30 s of white noise at -50 dBFS
  std::filesystem::path model;           // tiny ggml model: "Hello from the test model." 0 to 1 s
  // A multilingual one that detects German: translated, the same English sentence from 0 s;
  // transcribed, "Hallo aus dem Testmodell." from 0.02 s.
  std::filesystem::path multilingual_model;
  // Says its sentence three times as three segments (0 to 1 s, 1.02 to 2.02 s, 2.04 to 3.04 s),
  // then " [BLANK_AUDIO]" (3.06 to 4 s): Whisper's loop on silence and its tag.
  std::filesystem::path looping_model;
  // A voice activity model in whisper.cpp's Silero layout whose speech probability follows a
  // chunk's energy: 0.5 at white noise of about -36 dBFS.
  std::filesystem::path vad_model;
};

// The files. When SORVANEL_TEST_MEDIA_DIR names a folder that make_media_fixtures() filled
// (CTest's set-up test does that once per test run), the files there; otherwise made on first
// use in a temporary folder that lives as long as the program.
const MediaFixtures& media_fixtures();

// Makes the files in `dir` (created when missing) and marks it complete when all went well.
void make_media_fixtures(const std::filesystem::path& dir);

// Digests that admit the generated model under every model file name the program fetches
// ("ggml-base.en.bin" ...), as a map and as SORVANEL_WHISPER_MODEL_SHA1's value.
std::map<std::string, std::string> model_pins();
std::string model_pins_setting();

// The known transcript of the model.
inline constexpr const char* model_transcript = "Hello from the test model.";
// The multilingual model's transcript when it does not translate, and the language it detects.
inline constexpr const char* original_transcript = "Hallo aus dem Testmodell.";
inline constexpr const char* detected_language = "de";

// Runs a tool with its arguments (no shell) and fails the test when it does not exit 0
// within a minute.
void run_tool(const std::vector<std::string>& argv);

}  // namespace sorvanel::testing
