#include <gtest/gtest.h>
#include <whisper.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cmath>
#include <numbers>
#include <regex>
#include <tuple>

#include "handlers/services.hpp"
#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "whisper/dsp.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/media_transcription.hpp"
#include "whisper/model_keeper.hpp"
#include "whisper/recogniser.hpp"
#include "whisper/transcript_language.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;
using testing::LogCapture;
using testing::media_fixtures;
using testing::run;
using testing::TempDir;

// 16-bit PCM WAV bytes of interleaved samples.
std::string wav_bytes(const std::vector<std::int16_t>& samples, std::uint16_t channels,
                      std::uint32_t rate) {
  TempDir dir;
  const fs::path path = dir.path() / "a.wav";
  WavWriter writer(path, {channels, rate, 16});
  writer.write_samples(samples);
  writer.finish();
  return testing::read_file(path);
}

std::vector<std::int16_t> tone(double frequency, std::uint32_t rate, double seconds,
                               unsigned channels = 1) {
  std::vector<std::int16_t> out;
  const auto frames = static_cast<std::size_t>(rate * seconds);
  for (std::size_t i = 0; i < frames; ++i) {
    const double v =
        10000.0 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
    for (unsigned c = 0; c < channels; ++c) out.push_back(static_cast<std::int16_t>(v));
  }
  return out;
}

// The model repository: every model name answers with the test model.
struct ModelServer {
  HttpServer server;
  std::string model = testing::read_file(media_fixtures().model);
  ModelServer() {
    for (const char* name : {"tiny.en", "tiny", "base.en", "base", "small.en", "small", "medium.en",
                             "medium", "large-v1", "large-v2", "large-v3"}) {
      server.serve(std::string("/models/ggml-") + name + ".bin", HttpReply::text(model));
    }
  }
  ModelSource source() const {
    return {server.url("/models/"), std::nullopt, testing::model_pins()};
  }
  // Fetched for every transcription.
  TranscriptionSettings settings() const { return {.models = source()}; }
};

TEST(TranscriptForms, TextAndSubRip) {
  const Transcript two = {{0, 250, "  Hello.  "}, {250, 123456, "Bye -->"}};
  EXPECT_EQ(transcript_text(two), "Hello.\nBye -->\n");
  EXPECT_EQ(transcript_srt(two),
            "1\n00:00:00,000 --> 00:00:02,500\nHello.\n\n"
            "2\n00:00:02,500 --> 00:20:34,560\nBye ->\n\n");
  EXPECT_EQ(transcript_text({}), "");
  EXPECT_EQ(transcript_srt({}), "");

  const std::pair<std::int64_t, const char*> stamps[] = {
      {0, "00:00:00,000"},    {250, "00:00:02,500"},      {123456, "00:20:34,560"},
      {6000, "00:01:00,000"}, {35999999, "99:59:59,990"}, {36000000, "100:00:00,000"},
  };
  for (const auto& [t, text] : stamps) EXPECT_EQ(srt_timestamp(t), text) << t;
}

TEST(ModelSetting, SelectsAKindOrFallsBackToBase) {
  struct Case {
    std::string setting;
    WhisperModelKind kind;
    bool known;
  };
  for (const Case& c : {
           Case{"BaseEn", WhisperModelKind::BaseEn, true},
           Case{" MEDIUM ", WhisperModelKind::Medium, true},
           Case{"large", WhisperModelKind::LargeV3, true},
           Case{"tinyen", WhisperModelKind::TinyEn, true},
           Case{"Tiny", WhisperModelKind::Tiny, true},
           Case{"\tmediumEN", WhisperModelKind::MediumEn, true},
           Case{"base", WhisperModelKind::Base, true},
           Case{"tiny.en", WhisperModelKind::Base, false},
           Case{"small", WhisperModelKind::Base, false},
           Case{"large-v2", WhisperModelKind::Base, false},
           Case{"", WhisperModelKind::Base, false},
       }) {
    SCOPED_TRACE(c.setting);
    LogCapture log("sorvanel::handlers::whisper");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(model_string_to_type(c.setting), c.kind);
    // Standard output also carries the log; the print comes first.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), "model_str " + c.setting + "\n");
    const std::string warning = "WARN  [sorvanel::handlers::whisper] Your Whisper Modsel Type " +
                                c.setting + " is unknown. Defaulting to Base model.\n";
    EXPECT_EQ(log.text().find(warning) != std::string::npos, !c.known);
  }
  EXPECT_EQ(model_file_name(WhisperModelKind::BaseEn), "base.en.bin");
  EXPECT_EQ(model_file_name(WhisperModelKind::LargeV3), "large-v3.bin");
}

// The prepared form of 16 kHz mono samples, all at once.
std::vector<float> prepared(std::span<const std::int16_t> samples) {
  std::vector<float> out;
  SpeechFilter().apply(samples, out);
  return out;
}

TEST(AudioPreparation, KeepsTheSpeechBandAndScalesToOne) {
  auto peak = [](double frequency) {
    const std::vector<float> out = prepared(tone(frequency, 16000, 1.0));
    float p = 0;
    for (std::size_t i = out.size() / 2; i < out.size(); ++i) p = std::max(p, std::abs(out[i]));
    return p;
  };
  const float full = 10000.0f / 32768.0f;
  EXPECT_NEAR(peak(1000), full, full * 0.15);
  EXPECT_LT(peak(30), full * 0.1);
  EXPECT_LT(peak(7000), full * 0.25);
}

// A converted WAV file is read a window at a time into the recogniser's signal; it comes out
// as the whole signal prepared at once does, also across the reader's blocks and at the end.
TEST(AudioPreparation, AFileReadInWindowsGivesWhatTheWholeSignalGives) {
  TempDir dir;
  const fs::path path = dir.path() / "a.wav";
  for (const double seconds : {20.3, 9.0, 0.0}) {
    SCOPED_TRACE(seconds);
    const std::vector<std::int16_t> samples = tone(440, 16000, seconds);
    testing::write_file(path, wav_bytes(samples, 1, 16000));
    WavSpeech audio(path);
    EXPECT_EQ(audio.samples(), samples.size());
    std::vector<float> windows;
    std::vector<float> window;
    while (true) {
      window.clear();
      const bool more = audio.fill(window, 70001, nullptr);
      windows.insert(windows.end(), window.begin(), window.end());
      if (!more) break;
    }
    EXPECT_EQ(windows, prepared(samples));
  }
  // The errors of the bytes and of the file.
  testing::write_file(dir.path() / "empty.wav", "");
  testing::write_file(dir.path() / "stereo.wav", wav_bytes({1, 2, 3, 4}, 2, 44100));
  struct Case {
    std::string name;
    std::string debug_form;
  };
  for (const Case& c : {
           Case{"empty.wav", "Audio(\"invalid WAV data: no RIFF/WAVE header\")"},
           Case{"stereo.wav",
                "Audio(\"the WAV file holds 2 channels at 44100 Hz, not 16 kHz mono\")"},
       }) {
    try {
      WavSpeech audio(dir.path() / c.name);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.debug_form(), c.debug_form);
    }
  }
  EXPECT_THROW(WavSpeech(dir.path() / "none.wav"), IoError);
  const std::atomic<bool> cancelled{true};
  testing::write_file(path, wav_bytes(tone(440, 16000, 1.0), 1, 16000));
  WavSpeech audio(path);
  std::vector<float> window;
  try {
    audio.fill(window, 16000, &cancelled);
    ADD_FAILURE() << "not cancelled";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperError::Kind::Cancelled);
  }
}

// Samples of a WAV file, read as the reader gives them.
std::vector<std::int16_t> all_samples(WavFileReader& reader, std::size_t block) {
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> buffer(block);
  while (const std::size_t n = reader.read(buffer.data(), buffer.size())) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

TEST(WavFile, ReadsPcmAndRejectsWhatIsNot) {
  TempDir dir;
  const fs::path path = dir.path() / "a.wav";
  const std::string good = wav_bytes({1, -2, 3, -4, 5, -6}, 2, 22050);
  testing::write_file(path, good);
  {
    WavFileReader wav(path);
    EXPECT_EQ(wav.format(), (WavFormat{2, 22050, 16}));
    EXPECT_EQ(wav.frames(), 3u);
    // Whole frames at a time, however few samples are asked for.
    EXPECT_EQ(all_samples(wav, 3), (std::vector<std::int16_t>{1, -2, 3, -4, 5, -6}));
  }
  // Cut in the middle of a frame: the whole frames that are there.
  testing::write_file(path, good.substr(0, good.size() - 3));
  {
    WavFileReader wav(path);
    EXPECT_EQ(all_samples(wav, 100), (std::vector<std::int16_t>{1, -2, 3, -4}));
  }

  struct Bad {
    std::string bytes;
    std::string message;
  };
  std::string float_wav = good;
  float_wav[20] = 3;  // format tag: float with 16 bits
  std::string wide = good;
  wide[34] = 24;  // 24 bits per sample
  for (const Bad& b :
       {Bad{"", "invalid WAV data: no RIFF/WAVE header"},
        Bad{good.substr(0, 36), "invalid WAV data: no data chunk"},
        Bad{good.substr(0, 12), "invalid WAV data: no format chunk"},
        Bad{float_wav, "invalid WAV data: unsupported sample format (tag 3, 16 bits)"},
        Bad{wide, "invalid WAV data: unsupported sample format (tag 1, 24 bits)"}}) {
    testing::write_file(path, b.bytes);
    try {
      WavFileReader wav(path);
      ADD_FAILURE() << "no error for " << b.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
  }
}

TEST(FetchModel, DownloadsIntoMemoryAndChecksTheLength) {
  ModelServer models;
  const std::string base = models.server.url("/models/");
  EXPECT_NE(fetch_model(WhisperModelKind::BaseEn, models.source()).get(), nullptr);
  EXPECT_EQ(models.server.requests().back().path, "/models/ggml-base.en.bin");

  HttpReply no_length = HttpReply::text(models.model);
  no_length.omit_length = true;
  HttpReply huge = HttpReply::text(models.model);
  huge.declared_length = 5ull << 30;  // above any real model: refused before the body is read
  HttpReply short_body = HttpReply::text(models.model);
  short_body.cut_after = 1000;
  struct Case {
    std::string name;
    HttpReply reply;
    std::string debug_form_start;
  };
  for (const Case& c : {
           Case{"missing", HttpReply::text("no", 404),
                "ModelFetch(\"GET " + base + "ggml-tiny.bin: HTTP status 404\")"},
           Case{
               "no length", no_length,
               "ModelFetch(\"GET " + base + "ggml-tiny.bin: the response has no Content-Length\")"},
           Case{"too large", huge,
                "ModelFetch(\"GET " + base +
                    "ggml-tiny.bin: response body of 5368709120 bytes is larger than the limit of "
                    "4294967296 bytes\")"},
           Case{"short body", short_body, "ModelFetch(\"GET " + base + "ggml-tiny.bin: "},
           Case{"not a model", HttpReply::text(std::string(5000, 'x')),
                "ModelLoad(\"whisper.cpp rejected the model data (whisper_model_load: invalid "
                "model data (bad magic))\")"},
       }) {
    SCOPED_TRACE(c.name);
    models.server.serve("/models/ggml-tiny.bin", c.reply);
    // Whatever comes whole passes its digest check, so that the loader sees it.
    ModelSource source = models.source();
    source.sha1_pins["ggml-tiny.bin"] = sha1_hex(c.reply.body);
    try {
      fetch_model(WhisperModelKind::Tiny, source);
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.debug_form().substr(0, c.debug_form_start.size()), c.debug_form_start)
          << e.debug_form();
    }
  }
}

TEST(FetchModel, AKeepFolderStoresTheModelOnceAndLoadsItFromThen) {
  ModelServer models;
  TempDir dir;
  ModelSource source = models.source();
  source.keep_dir = dir.path() / "models";
  EXPECT_NE(fetch_model(WhisperModelKind::Medium, source).get(), nullptr);
  EXPECT_EQ(testing::read_file(dir.path() / "models" / "ggml-medium.bin"), models.model);
  EXPECT_FALSE(fs::exists(dir.path() / "models" / "ggml-medium.bin.part"));
  EXPECT_NE(fetch_model(WhisperModelKind::Medium, source).get(), nullptr);
  EXPECT_EQ(models.server.count("/models/ggml-medium.bin"), 1u);
}

// Every model is checked against its SHA-1 before it is loaded or kept: a pin wins over the
// published digest, a file without either is not fetched.
TEST(FetchModel, AModelThatDoesNotMatchItsDigestIsRefusedAndNotKept) {
  ModelServer models;
  TempDir dir;
  const std::string base = models.server.url("/models/");
  // The digest is written as the published table writes it (FIPS 180 test vector).
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string digest = sha1_hex(models.model);
  std::string off_by_one = models.model;
  off_by_one[off_by_one.size() / 2] ^= 1;
  const std::string off_digest = sha1_hex(off_by_one);
  models.server.serve("/models/ggml-tiny.bin", HttpReply::text(off_by_one));

  struct Case {
    std::string name;
    std::map<std::string, std::string> pins;
    WhisperModelKind kind;
    std::string message;
  };
  for (const Case& c : {
           Case{"pinned", testing::model_pins(), WhisperModelKind::Tiny,
                "GET " + base + "ggml-tiny.bin: ggml-tiny.bin has SHA-1 " + off_digest +
                    ", expected " + digest + "; it was not kept"},
           Case{"published",
                {},
                WhisperModelKind::Base,
                "GET " + base + "ggml-base.bin: ggml-base.bin has SHA-1 " + digest +
                    ", expected 465707469ff3a37a2b9b8d8f89f2f99de7299dac; it was not kept"},
       }) {
    SCOPED_TRACE(c.name);
    ModelSource source{base, dir.path() / "models", c.pins};
    try {
      fetch_model(c.kind, source);
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.kind(), WhisperError::Kind::ModelFetch);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "ggml-tiny.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "models" / "ggml-base.bin"));
  }

  // A kept file altered after it was stored is removed and fetched again.
  ModelSource source = models.source();
  source.keep_dir = dir.path() / "models";
  const fs::path kept = dir.path() / "models" / "ggml-medium.bin";
  fs::create_directories(kept.parent_path());
  testing::write_file(kept, off_by_one);
  try {
    fetch_model(WhisperModelKind::Medium, source);
    ADD_FAILURE() << "no error";
  } catch (const WhisperError& e) {
    EXPECT_EQ(std::string(e.what()), "the kept model \"" + kept.string() + "\" has SHA-1 " +
                                         off_digest + ", expected " + digest + "; it was removed");
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_NE(fetch_model(WhisperModelKind::Medium, source).get(), nullptr);
  EXPECT_EQ(testing::read_file(kept), models.model);
}

// The published digests are those of the whisper.cpp source this program is built with.
TEST(FetchModel, PublishedDigestsAreThoseOfThePinnedWhisperSource) {
  const std::string listing = testing::read_file(WHISPER_MODELS_README);
  std::map<std::string, std::string> rows;
  const std::regex row(R"(\|\s*([A-Za-z0-9._-]+)\s*\|[^|\n]*\|\s*`([0-9a-f]{40})`\s*\|)");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), row);
       it != std::sregex_iterator(); ++it) {
    rows["ggml-" + (*it)[1].str() + ".bin"] = (*it)[2].str();
  }
  EXPECT_GE(rows.size(), 11u);
  const auto& published = published_model_sha1();
  const std::map<std::string, std::string> ours(published.begin(), published.end());
  EXPECT_EQ(ours, rows);
  for (int k = 0; k <= static_cast<int>(WhisperModelKind::LargeV3); ++k) {
    const std::string name =
        "ggml-" + std::string(model_file_name(static_cast<WhisperModelKind>(k)));
    EXPECT_TRUE(published.contains(name)) << name;
  }
}

// A copy of a fixture in a fresh folder, as the media cache holds it.
std::string cached(const TempDir& dir, const fs::path& fixture) {
  const fs::path copy = dir.path() / ("message-7" + fixture.extension().string());
  fs::copy_file(fixture, copy);
  return copy.string();
}

TEST(TranscribeMedia, RecognisesTheSpeechAndPrintsTextAndSubRip) {
  ModelServer models;
  TempDir dir;
  const std::string media = cached(dir, media_fixtures().video_mp4);
  LogCapture log("sorvanel::handlers::whisper");
  ::testing::internal::CaptureStdout();
  const std::string text =
      run(transcribe_media(media, "BaseEn", "english", models.settings())).text;
  const std::string printed = ::testing::internal::GetCapturedStdout();

  const std::string expected = std::string(testing::model_transcript) + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_NE(printed.find("model_str BaseEn\n"), std::string::npos);
  EXPECT_NE(printed.find("🎙️ Transcription: " + expected + "\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("📜 SRT: 1\n00:00:00,000 --> 00:00:01,000\n" + expected + "\n\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(log.text().find("] ✅ Audio conversion completed for: " + media + "\n"),
            std::string::npos);
  EXPECT_EQ(models.server.requests().back().path, "/models/ggml-base.en.bin");

  // Again: the WAV file is reused, the model fetched anew.
  EXPECT_EQ(run(transcribe_media(media, " MEDIUM ", "english", models.settings())).text, expected);
  EXPECT_NE(log.text().find("✅ Conversion exists. Loading: " + media + ".wav"), std::string::npos);
  EXPECT_EQ(models.server.requests().back().path, "/models/ggml-medium.bin");
  EXPECT_EQ(models.server.requests().size(), 2u);

  // A voice message, a round video and an audio file alike.
  for (const fs::path& fixture :
       {media_fixtures().opus_ogg, media_fixtures().round_mp4, media_fixtures().speech_mp3}) {
    SCOPED_TRACE(fixture);
    TempDir other;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(
        run(transcribe_media(cached(other, fixture), "BaseEn", "english", models.settings())).text,
        expected);
    ::testing::internal::GetCapturedStdout();
  }

  // SORVANEL_LOG_CONTENT=off: the transcript comes back, but neither form is printed; the log
  // names the audio and the sizes.
  TranscriptionSettings quiet = models.settings();
  quiet.log_content = false;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run(transcribe_media(media, "BaseEn", "english", quiet)).text, expected);
  const std::string printed_quietly = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed_quietly.find(testing::model_transcript), std::string::npos) << printed_quietly;
  EXPECT_EQ(printed_quietly.find("Transcription: "), std::string::npos) << printed_quietly;
  EXPECT_NE(log.text().find("] 🎙️ Transcription of \"" + media + ".wav\": " +
                            std::to_string(expected.size()) + " bytes of text; 📜 SRT: "),
            std::string::npos)
      << log.text();
}

TEST(LanguageSetting, TheValuesAndWhatTheyAskOfTheRecogniser) {
  // english, original, then every code whisper.cpp knows, in its order.
  const std::vector<std::string>& values = transcript_language_values();
  ASSERT_EQ(values.size(), 2u + static_cast<std::size_t>(whisper_lang_max_id()) + 1u);
  EXPECT_EQ(values[0], "english");
  EXPECT_EQ(values[1], "original");
  for (int id = 0; id <= whisper_lang_max_id(); ++id) {
    EXPECT_EQ(values[2 + static_cast<std::size_t>(id)], whisper_lang_str(id));
    EXPECT_EQ(whisper_lang_id(values[2 + static_cast<std::size_t>(id)].c_str()), id);
  }
  EXPECT_TRUE(transcript_language_list().starts_with("english, original, en, zh, de, es, "));
  EXPECT_TRUE(transcript_language_list().ends_with(", su, yue"));

  struct Case {
    std::string setting;
    std::optional<LanguageRequest> request;
  };
  for (const Case& c : {
           Case{"english", LanguageRequest{"en", true}},
           Case{" English\t", LanguageRequest{"en", true}},
           Case{"ORIGINAL", LanguageRequest{"auto", false}},
           Case{"de", LanguageRequest{"de", false}},
           Case{" Ru ", LanguageRequest{"ru", false}},
           Case{"en", LanguageRequest{"en", false}},
           Case{"yue", LanguageRequest{"yue", false}},
           Case{"", std::nullopt},
           Case{"auto", std::nullopt},
           Case{"german", std::nullopt},
           Case{"d e", std::nullopt},
           Case{"de-DE", std::nullopt},
       }) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(language_request(c.setting), c.request);
    EXPECT_EQ(transcript_language_setting(c.setting).has_value(), c.request.has_value());
  }
  EXPECT_EQ(transcript_language_setting(" Ru "), "ru");
}

// The multilingual test model detects German; translated it says its English sentence from
// 0 s, transcribed its German one from 0.02 s. An English-only model says English whatever is
// asked.
TEST(TranscribeMedia, TheLanguageSettingChoosesDetectionTranslationOrACode) {
  ModelServer models;
  const std::string multilingual = testing::read_file(media_fixtures().multilingual_model);
  models.server.serve("/models/ggml-base.bin", HttpReply::text(multilingual));
  TranscriptionSettings settings = models.settings();
  settings.models.sha1_pins["ggml-base.bin"] = sha1_hex(multilingual);
  TempDir dir;
  const std::string media = cached(dir, media_fixtures().opus_ogg);

  const std::string english = std::string(testing::model_transcript) + "\n";
  const std::string german = std::string(testing::original_transcript) + "\n";
  struct Case {
    std::string model;
    std::string setting;
    std::string text;
    std::string srt_times;
    std::string language;
    bool english_only;
  };
  for (const Case& c : {
           Case{"base", "english", english, "00:00:00,000 --> 00:00:01,000", "en", false},
           Case{"base", "original", german, "00:00:00,020 --> 00:00:01,000",
                testing::detected_language, false},
           Case{"base", " RU ", german, "00:00:00,020 --> 00:00:01,000", "ru", false},
           Case{"base", "en", german, "00:00:00,020 --> 00:00:01,000", "en", false},
           Case{"BaseEn", "english", english, "00:00:00,000 --> 00:00:01,000", "en", true},
           Case{"BaseEn", "original", english, "00:00:00,000 --> 00:00:01,000", "en", true},
           Case{"BaseEn", "de", english, "00:00:00,000 --> 00:00:01,000", "en", true},
       }) {
    SCOPED_TRACE(c.model + " " + c.setting);
    LogCapture log("sorvanel::handlers::whisper");
    ::testing::internal::CaptureStdout();
    const MediaTranscript transcript = run(transcribe_media(media, c.model, c.setting, settings));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(transcript.failed()) << transcript.text;
    EXPECT_EQ(transcript.text, c.text);
    EXPECT_EQ(transcript.srt, "1\n" + c.srt_times + "\n" + c.text + "\n");
    EXPECT_EQ(transcript.language, c.language);
    EXPECT_EQ(transcript.english_only_model, c.english_only);
    EXPECT_NE(printed.find("🎙️ Transcription: " + c.text + "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("📜 SRT: " + transcript.srt + "\n"), std::string::npos) << printed;
    EXPECT_NE(log.text().find(
                  "INFO  [sorvanel::handlers::whisper] Transcript language: " + c.language + "\n"),
              std::string::npos)
        << log.text();
  }

  // A setting that is not accepted fetches no model.
  const std::size_t requests = models.server.requests().size();
  const MediaTranscript refused = run(transcribe_media(media, "base", "klingon", settings));
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->kind, TranscriptFailure::Kind::transcription);
  EXPECT_TRUE(refused.failure->detail.starts_with(
      "\"unknown transcript language \\\"klingon\\\"; accepted: english, original, en, "))
      << refused.failure->detail;
  EXPECT_EQ(refused.text, "");
  EXPECT_EQ(refused.srt, "");
  EXPECT_EQ(refused.language, "");
  EXPECT_EQ(models.server.requests().size(), requests);
}

// Long audio with the language detected: one language for the transcript, and every window's
// text in it.
TEST(Windows, LongAudioInTheDetectedLanguage) {
  TempDir dir;
  const fs::path wav = dir.path() / "long.wav";
  {
    WavWriter writer(wav, {1, 16000, 16});
    writer.write_samples(tone(300, 16000, 100));
    writer.finish();
  }
  const LoadedModel model = load_model(testing::read_file(media_fixtures().multilingual_model));
  RecognitionOptions options;
  options.language = "auto";
  options.translate = false;
  const Recognition recognition =
      recognise_wav_file(*model, wav, options, {60 * recognition_rate, 20 * recognition_rate});
  EXPECT_EQ(recognition.language, testing::detected_language);
  EXPECT_FALSE(recognition.english_only_model);
  ASSERT_GE(recognition.transcript.size(), 4u);  // two windows of two or more 30 s pieces
  for (const TranscriptSegment& segment : recognition.transcript) {
    EXPECT_EQ(segment.text, std::string(" ") + testing::original_transcript);
  }
}

TEST(TranscribeMedia, FailuresComeBackAsTheirKindAndDetail) {
  using Kind = TranscriptFailure::Kind;
  ModelServer models;
  TempDir dir;
  const std::string base = models.server.url("/models/");

  // No audio track: no model is fetched.
  const std::string silent_video = cached(dir, media_fixtures().silent_mp4);
  EXPECT_EQ(run(transcribe_media(silent_video, "BaseEn", "english", models.settings())).failure,
            (TranscriptFailure{Kind::conversion, "No audio track found"}));
  EXPECT_TRUE(models.server.requests().empty());

  // A converter that crashes gives its error, and the next transcription goes on as ever.
  const fs::path crashing = dir.path() / "crashing-converter";
  testing::write_file(crashing, "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(crashing, fs::perms::owner_all);
  TranscriptionSettings crash = models.settings();
  crash.converter = crashing;
  const std::string speech = cached(dir, media_fixtures().speech_m4a);
  EXPECT_EQ(run(transcribe_media(speech, "BaseEn", "english", crash)).failure,
            (TranscriptFailure{Kind::conversion, "the converter stopped (signal 11)"}));
  EXPECT_TRUE(models.server.requests().empty());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run(transcribe_media(speech, "BaseEn", "english", models.settings())).text,
            std::string(testing::model_transcript) + "\n");
  ::testing::internal::GetCapturedStdout();

  // Cached WAV files that hold no audio, or not even a header.
  const std::string silent = (dir.path() / "message-8.mp4").string();
  testing::write_file(silent + ".wav", wav_bytes({}, 1, 16000));
  const std::string empty = (dir.path() / "message-9.mp4").string();
  testing::write_file(empty + ".wav", "");
  // Too short for a segment: no speech, not an error.
  const std::string short_audio = (dir.path() / "message-10.mp4").string();
  testing::write_file(short_audio + ".wav", wav_bytes(tone(300, 16000, 0.05), 1, 16000));

  struct Case {
    std::string media;
    std::string setting;
    TranscriptFailure failure;
  };
  for (const Case& c : {
           Case{silent,
                "BaseEn",
                {Kind::transcription,
                 "\"transcribe_audio error Audio(\\\"the audio holds no samples\\\")\""}},
           Case{empty,
                "BaseEn",
                {Kind::transcription,
                 "\"transcribe_audio error Audio(\\\"invalid WAV data: no RIFF/WAVE "
                 "header\\\")\""}},
           Case{short_audio, "BaseEn", {Kind::no_speech, ""}},
           Case{short_audio,
                "small.en",
                {Kind::transcription,
                 "ModelFetch(\"GET " + base + "ggml-base.bin: HTTP status 404\")"}},
       }) {
    SCOPED_TRACE(c.media + " " + c.setting);
    if (c.setting == "small.en")
      models.server.serve("/models/ggml-base.bin", HttpReply::text("", 404));
    const MediaTranscript transcript =
        run(transcribe_media(c.media, c.setting, "english", models.settings()));
    EXPECT_EQ(transcript.text, "");
    EXPECT_EQ(transcript.failure, c.failure);
  }

  // A WAV path that cannot be read, straight to transcribe_audio.
  try {
    run(transcribe_audio((dir.path() / "none.wav").string(), "BaseEn", "english",
                         models.settings()));
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

// Cancelling the awaiting coroutine stops the work under it and ends the wait soon.
TEST(TranscribeMedia, CancellationStopsTheDownloadAndTheRecognition) {
  ModelServer models;
  HttpReply slow = HttpReply::text(models.model);
  slow.chunk = 1024;
  slow.chunk_delay = 50ms;  // about three minutes for the whole model
  models.server.serve("/models/ggml-tiny.bin", slow);

  TempDir dir;
  const std::string media = cached(dir, media_fixtures().speech_m4a);
  // Five minutes of audio: ten windows of recognition.
  const std::string long_audio = (dir.path() / "message-11.mp4").string();
  testing::write_file(long_audio + ".wav", wav_bytes(tone(300, 16000, 300), 1, 16000));

  for (const auto& [path, setting] :
       {std::pair{media, std::string("tiny")}, std::pair{long_audio, std::string("BaseEn")}}) {
    SCOPED_TRACE(setting);
    asio::io_context io(1);
    asio::cancellation_signal stop;
    std::exception_ptr failure;
    bool done = false;
    // Stopped once the recognition has begun, or after 1.5 s of the slow download, whichever
    // comes first: a fast machine recognises the five minutes in about that time.
    asio::steady_timer timer(io, 1500ms);
    std::atomic<bool> heard{false};
    RecognitionProgress progress = [&](int) {
      if (!heard.exchange(true)) asio::post(io, [&] { timer.cancel(); });
    };
    asio::co_spawn(
        io, transcribe_media(path, setting, "english", models.settings(), progress),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, MediaTranscript) {
          failure = e;
          done = true;
        }));
    timer.async_wait(
        [&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    const auto start = std::chrono::steady_clock::now();
    io.run_for(30s);
    ASSERT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    try {
      if (failure) std::rethrow_exception(failure);
      ADD_FAILURE() << "not cancelled";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

// A window of long audio ends in the middle of the quietest second of its last 30 s.
TEST(Windows, TheCutLandsInTheQuietestSecondOfTheSearch) {
  constexpr std::size_t rate = recognition_rate;
  // Ten seconds of a loud tone with quieter stretches: (start s, length s, level).
  struct Case {
    std::string name;
    std::vector<std::tuple<double, double, float>> quiet;
    std::size_t search;
    double cut_seconds;
  };
  for (const Case& c : {
           Case{"a pause: its latest silent second", {{6.0, 1.5, 0.0f}}, 5 * rate, 7.0},
           Case{"the quieter of two", {{5.5, 1.0, 0.1f}, {7.5, 1.0, 0.01f}}, 5 * rate, 8.0},
           Case{"a pause before the search", {{2.0, 1.0, 0.0f}}, 5 * rate, 9.5},
           Case{"no pause: the latest", {}, 5 * rate, 9.5},
           Case{"shorter than a second", {}, rate / 2, 10.0},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<float> signal(10 * rate);
    for (std::size_t i = 0; i < signal.size(); ++i) {
      signal[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 *
                                                     static_cast<double>(i) / rate));
    }
    for (const auto& [start, length, level] : c.quiet) {
      const auto from = static_cast<std::size_t>(start * rate);
      const auto to = static_cast<std::size_t>((start + length) * rate);
      for (std::size_t i = from; i < to; ++i) {
        signal[i] *= level;
      }
    }
    EXPECT_NEAR(static_cast<double>(quietest_cut(signal, c.search)) / rate, c.cut_seconds, 0.1);
  }
}

// Four minutes of tone with a pause at 2:40, in windows of at most three minutes (the program
// takes ten; the same code): two windows, the first cut in the pause, whose segments read on
// as one transcript with the times of the whole recording.
TEST(Windows, LongAudioIsOneTranscriptCutInAPause) {
  TempDir dir;
  const fs::path wav = dir.path() / "long.wav";
  {
    std::vector<std::int16_t> samples = tone(300, 16000, 240);
    std::fill(samples.begin() + 160 * 16000, samples.begin() + 162 * 16000, 0);
    WavWriter writer(wav, {1, 16000, 16});
    writer.write_samples(samples);
    writer.finish();
  }
  const LoadedModel model = load_model(testing::read_file(media_fixtures().model));
  std::vector<int> percents;
  RecognitionOptions options;
  options.progress = [&](int percent) { percents.push_back(percent); };
  const Transcript transcript =
      recognise_wav_file(*model, wav, options, {180 * recognition_rate, 30 * recognition_rate})
          .transcript;

  // The test model says its sentence over the first second of every 30 s it is given.
  std::vector<std::int64_t> starts;
  for (const TranscriptSegment& s : transcript) {
    EXPECT_EQ(s.text, std::string(" ") + testing::model_transcript);
    EXPECT_EQ(s.end - s.start, 100);
    starts.push_back(s.start);
  }
  ASSERT_EQ(starts.size(), 6u + 3u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(starts[i], static_cast<std::int64_t>(i) * 3000);
  // The second window begins in the pause (160 to 162 s) and goes on from there.
  EXPECT_NEAR(static_cast<double>(starts[6]), 16150, 10);
  EXPECT_EQ(starts[7] - starts[6], 3000);
  EXPECT_EQ(starts[8] - starts[7], 3000);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents.back(), 90);
}

// The program's wiring: models kept in a folder and in memory, or fetched every time.
struct KeptModels : ::testing::Test {
  ModelServer models;
  TempDir dir;
  std::string media = cached(dir, media_fixtures().speech_m4a);

  handlers::Services services(const std::string& model_dir, const std::string& keep_loaded) {
    const std::map<std::string, std::string> env = {
        {"SORVANEL_WHISPER_MODEL_URL", models.server.url("/models/")},
        {"SORVANEL_WHISPER_MODEL_SHA1", testing::model_pins_setting()},
        {"SORVANEL_WHISPER_MODEL_DIR", model_dir},
        {"SORVANEL_WHISPER_KEEP_LOADED", keep_loaded},
        // The voice activity model has tests of its own; here the Whisper models alone.
        {"SORVANEL_WHISPER_VAD", "off"}};
    return handlers::make_services(Settings::from([&](const std::string& name) {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    }));
  }

  // Runs `steps` on one event loop with the services made inside it, so that their idle timer
  // goes with them.
  void run_with(const std::string& model_dir, const std::string& keep_loaded,
                std::function<asio::awaitable<void>(handlers::Services&)> steps) {
    ::testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
      handlers::Services s = services(model_dir, keep_loaded);
      co_await steps(s);
    }());
    ::testing::internal::GetCapturedStdout();
  }

  asio::awaitable<void> transcribe(handlers::Services& s, const std::string& setting) {
    const MediaTranscript transcript =
        co_await s.transcribe_media(media, setting, "english", {}, {});
    EXPECT_EQ(transcript.text, std::string(testing::model_transcript) + "\n");
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(KeptModels, TheFirstTranscriptionFetchesAndKeepsTheModelTheNextUsesItLoaded) {
  struct Case {
    std::string model_dir;
    std::size_t downloads;
    std::size_t reused;
  };
  for (const Case& c : {Case{(dir.path() / "models").string(), 1, 2}, Case{"none", 3, 0}}) {
    SCOPED_TRACE(c.model_dir);
    const std::size_t before = models.server.count("/models/ggml-base.en.bin");
    LogCapture log("sorvanel::handlers::whisper");
    run_with(c.model_dir, "600", [&](handlers::Services& s) -> asio::awaitable<void> {
      for (int i = 0; i < 3; ++i) co_await transcribe(s, "BaseEn");
    });
    EXPECT_EQ(models.server.count("/models/ggml-base.en.bin") - before, c.downloads);
    EXPECT_EQ(occurrences(log.text(), "Downloaded model: "), c.downloads);
    EXPECT_EQ(occurrences(log.text(), "Using the loaded model ggml-base.en.bin"), c.reused);
    EXPECT_EQ(occurrences(log.text(), "Loading kept model"), 0u);
  }
  EXPECT_EQ(testing::read_file(dir.path() / "models" / "ggml-base.en.bin"), models.model);
}

TEST_F(KeptModels, AModelIsReleasedAfterItsIdleTimeAndForAnother) {
  const std::string folder = (dir.path() / "models").string();
  LogCapture log("sorvanel::handlers::whisper");
  run_with(folder, "1", [&](handlers::Services& s) -> asio::awaitable<void> {
    co_await transcribe(s, "BaseEn");
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer idle(executor, 1500ms);
    co_await idle.async_wait(asio::use_awaitable);
    EXPECT_NE(log.text().find("Released the loaded model ggml-base.en.bin after 1 s unused"),
              std::string::npos);
    // From the folder, not the repository.
    co_await transcribe(s, "BaseEn");
    EXPECT_EQ(occurrences(log.text(), "Loading kept model"), 1u);
    co_await transcribe(s, "tiny");
  });
  const std::string text = log.text();
  const auto released = text.find("Released the loaded model ggml-base.en.bin for ggml-tiny.bin");
  ASSERT_NE(released, std::string::npos) << text;
  EXPECT_LT(released, text.find("Downloaded model: " + models.server.url("/models/ggml-tiny.bin")));
  EXPECT_EQ(models.server.count("/models/ggml-base.en.bin"), 1u);

  // Kept for no time at all: every transcription loads the model from the folder.
  LogCapture again("sorvanel::handlers::whisper");
  run_with(folder, "0", [&](handlers::Services& s) -> asio::awaitable<void> {
    co_await transcribe(s, "BaseEn");
    co_await transcribe(s, "BaseEn");
  });
  EXPECT_EQ(occurrences(again.text(), "Loading kept model"), 2u);
  EXPECT_EQ(occurrences(again.text(), "Using the loaded model"), 0u);
}

}  // namespace
}  // namespace sorvanel::whisper
