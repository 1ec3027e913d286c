// Voice activity detection with whisper.cpp and the generated Silero-layout model, the voice
// activity model's fetch and checks, and the guards against text where nobody speaks.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <regex>

#include "support/http_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/media_transcription.hpp"
#include "whisper/model_keeper.hpp"
#include "whisper/model_store.hpp"
#include "whisper/recogniser.hpp"
#include "whisper/speech_detection.hpp"
#include "whisper/transcript_guards.hpp"
#include "whisper/wav.hpp"

namespace sorvanel::whisper {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpServer;
using testing::LogCapture;
using testing::media_fixtures;
using testing::run;
using testing::TempDir;

constexpr std::size_t rate = recognition_rate;

std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f);
}

// White noise of this RMS level in dB below full scale (1.0).
std::vector<float> noise(double seconds, double dbfs, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (float& s : out) s = normal(random);
  return out;
}

std::vector<float> sine(double seconds, double amplitude, double frequency = 440) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

// espeak-ng's sentence at 16 kHz, prepared as the recogniser sees it (about 1.3 s).
const std::vector<float>& speech() {
  static const std::vector<float> prepared = [] {
    static const TempDir dir;
    const fs::path wav = dir.path() / "speech-16k.wav";
    testing::run_tool({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                       media_fixtures().speech_wav.string(), "-ac", "1", "-ar", "16000", "-c:a",
                       "pcm_s16le", wav.string()});
    WavSpeech audio(wav);
    std::vector<float> out;
    audio.fill(out, static_cast<std::size_t>(audio.samples()), nullptr);
    return out;
  }();
  return prepared;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> pieces) {
  std::vector<float> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

void write_wav(const fs::path& path, const std::vector<float>& signal) {
  std::vector<std::int16_t> samples;
  for (float s : signal) {
    samples.push_back(static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
  }
  WavWriter writer(path, {1, 16000, 16});
  writer.write_samples(samples);
  writer.finish();
}

VadModel generated_vad_model() {
  return {"ggml-silero-v6.2.0.bin", testing::read_file(media_fixtures().vad_model)};
}

// The generated model is what the tests rely on: whisper.cpp loads it, and its probability of
// speech follows the level of each chunk, whatever the sound.
TEST(GeneratedVadModel, SpeechProbabilityFollowsTheEnergy) {
  SpeechDetector detector(generated_vad_model(), 2);
  struct Case {
    std::string name;
    std::vector<float> signal;
    float low;
    float high;
  };
  for (const Case& c : {
           Case{"digital silence", silence(2), 0.0f, 0.01f},
           Case{"noise at -50 dBFS", noise(2, -50), 0.0f, 0.01f},
           Case{"noise at -45 dBFS", noise(2, -45), 0.0f, 0.05f},
           Case{"noise at -25 dBFS", noise(2, -25), 0.99f, 1.0f},
           Case{"a tone at -13 dBFS", sine(2, 0.3), 0.99f, 1.0f},
           Case{"a quiet tone", sine(2, 0.01), 0.0f, 0.01f},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<float> probabilities = detector.probabilities(c.signal);
    ASSERT_EQ(probabilities.size(), (c.signal.size() + 511) / 512);
    // The first chunk is padded by reflection only; from the second on the chunks are alike.
    for (std::size_t i = 1; i + 1 < probabilities.size(); ++i) {
      EXPECT_GE(probabilities[i], c.low) << i;
      EXPECT_LE(probabilities[i], c.high) << i;
    }
  }

  // Speech between pauses is found where it is, with whisper.cpp's padding around it.
  const std::vector<float> signal = joined({silence(3), speech(), silence(3)});
  const std::vector<SpeechPart> parts = detector.detect(signal);
  ASSERT_FALSE(parts.empty());
  EXPECT_NEAR(static_cast<double>(parts.front().start) / rate, 3.0, 0.1);
  // espeak-ng ends its sentence in a few tenths of a second of silence.
  EXPECT_GT(static_cast<double>(parts.back().end) / rate, 3.5);
  EXPECT_LT(static_cast<double>(parts.back().end) / rate,
            3.0 + static_cast<double>(speech().size()) / rate);
  EXPECT_TRUE(detector.detect(silence(5)).empty());
}

// Times in the joined speech go back to the whole signal: inside a part by its offset, in the
// silence between parts to the end of the one before (an end) or the start of the next.
TEST(JoinedSpeech, TimesGoBackToTheWholeSignal) {
  std::vector<float> signal(60 * rate);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<float>(i);
  // Speech at 10-12 s and at 40-45 s.
  const JoinedSpeech speech(signal, {{10 * rate, 12 * rate}, {40 * rate, 45 * rate}});
  ASSERT_EQ(speech.samples().size(), 2 * rate + rate / 10 + 5 * rate);
  EXPECT_EQ(speech.speech_samples(), 7 * rate);
  EXPECT_EQ(speech.samples().front(), static_cast<float>(10 * rate));
  EXPECT_EQ(speech.samples()[2 * rate], 0.0f);  // the silence between them
  EXPECT_EQ(speech.samples()[2 * rate + rate / 10], static_cast<float>(40 * rate));

  struct Case {
    std::int64_t joined;  // hundredths of a second
    std::int64_t start;
    std::int64_t end;
  };
  for (const Case& c : {
           Case{0, 1000, 1000}, Case{150, 1150, 1150}, Case{205, 4000, 1200},  // in the silence
           Case{210, 4000, 4000}, Case{310, 4100, 4100}, Case{710, 4500, 4500},
           Case{900, 4500, 4500},  // past the end
       }) {
    SCOPED_TRACE(c.joined);
    EXPECT_EQ(speech.start_time(c.joined), c.start);
    EXPECT_EQ(speech.end_time(c.joined), c.end);
  }
  EXPECT_TRUE(JoinedSpeech(signal, {}).samples().empty());
}

TEST(TranscriptGuards, TagsGoAndLoopsCollapse) {
  struct Case {
    std::string name;
    Transcript in;
    Transcript out;
  };
  const Transcript hello = {{0, 100, " Hello."}};
  for (const Case& c : {
           Case{"nothing to do", hello, hello},
           Case{"tags alone",
                {{0, 100, " [BLANK_AUDIO]"},
                 {100, 200, " (music)"},
                 {200, 300, " [Music]"},
                 {300, 400, " (upbeat music) [ Silence ]"},
                 {400, 500, " ♪ ♪"},
                 {500, 600, " ..."}},
                {}},
           Case{"square tags inside speech",
                {{0, 100, " [Music] Hello [laughs] there."}, {100, 200, " Bye. [BLANK_AUDIO]"}},
                {{0, 100, "Hello there."}, {100, 200, " Bye."}}},
           Case{"round brackets inside speech stay",
                {{0, 100, " It was (so) cold."}},
                {{0, 100, " It was (so) cold."}}},
           Case{"lyrics between music signs stay",
                {{0, 100, " ♪ la la ♪"}},
                {{0, 100, " ♪ la la ♪"}}},
           Case{"unclosed or long brackets are text",
                {{0, 100, " [unclosed"}, {100, 200, " (" + std::string(100, 'a') + ")"}},
                {{0, 100, " [unclosed"}, {100, 200, " (" + std::string(100, 'a') + ")"}}},
           Case{"three in a row become one",
                {{0, 100, " Thank you."},
                 {100, 200, " thank you"},
                 {200, 300, " Thank you!"},
                 {300, 400, " Bye."}},
                {{0, 300, " Thank you."}, {300, 400, " Bye."}}},
           Case{"a loop across tags between its repeats",
                {{0, 100, " you"},
                 {100, 150, " [BLANK_AUDIO]"},
                 {150, 200, " you"},
                 {200, 300, " you"},
                 {300, 400, " you"}},
                {{0, 400, " you"}}},
           Case{"twice in a row stays",
                {{0, 100, " No."}, {100, 200, " No."}, {200, 300, " Yes."}, {300, 400, " No."}},
                {{0, 100, " No."}, {100, 200, " No."}, {200, 300, " Yes."}, {300, 400, " No."}}},
           Case{"other scripts are words",
                {{0, 100, " Привет."}, {100, 200, " 你好"}},
                {{0, 100, " Привет."}, {100, 200, " 你好"}}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard_transcript(c.in), c.out);
  }
}

// The host's digest of the voice activity model, as the model host's headers name it.
TEST(VadModelFetch, TheHostsDigestFromItsHeaders) {
  const std::string hex(64, 'a');
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Headers headers;
    std::optional<std::string> digest;
  };
  for (const Case& c : {
           Case{{{"x-linked-etag", "\"" + std::string(64, 'A') + "\""}}, hex},
           Case{{{"etag", "W/\"" + hex + "\""}}, hex},
           Case{{{"etag", hex}}, hex},
           Case{{{"etag", "\"" + std::string(64, 'b') + "\""}, {"x-linked-etag", hex}}, hex},
           Case{{{"etag", "\"d41d8cd98f00b204e9800998ecf8427e\""}}, std::nullopt},  // an MD5
           Case{{{"x-linked-etag", "\"" + std::string(63, 'a') + "g\""}}, std::nullopt},
           Case{{}, std::nullopt},
       }) {
    EXPECT_EQ(host_sha256(c.headers), c.digest);
  }
}

// The model host as the public one answers for a large file: a redirect that names the file's
// SHA-256, to storage that names something else.
struct VadHost {
  HttpServer server;
  std::string model = testing::read_file(media_fixtures().vad_model);
  std::string digest = sha256_hex(model);

  VadHost() { serve(model, digest); }
  void serve(const std::string& body, const std::string& named) {
    HttpReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", server.url("/storage/vad.bin")},
                        {"X-Linked-Etag", "\"" + named + "\""},
                        {"ETag", "\"" + named + "\""}};
    server.serve("/vad/ggml-silero-v6.2.0.bin", redirect);
    HttpReply stored = HttpReply::text(body);
    stored.headers = {{"ETag", "\"d41d8cd98f00b204e9800998ecf8427e\""}};
    server.serve("/storage/vad.bin", stored);
  }
  VadModelSource source() const { return {server.url("/vad/"), "ggml-silero-v6.2.0.bin"}; }
};

TEST(VadModelFetch, ChecksTheDownloadAgainstTheHostsDigestOrAPin) {
  VadHost host;
  TempDir dir;
  ModelSource models{"http://127.0.0.1:1/", dir.path() / "models", {}};
  const fs::path kept = dir.path() / "models" / "ggml-silero-v6.2.0.bin";

  LogCapture log("sorvanel::handlers::whisper");
  EXPECT_EQ(fetch_vad_model(host.source(), models).bytes, host.model);
  EXPECT_NE(log.text().find("The model host gives SHA-256 " + host.digest +
                            " for ggml-silero-v6.2.0.bin"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(testing::read_file(kept), host.model);
  EXPECT_EQ(testing::read_file(kept.string() + ".sha256"), host.digest + "\n");
  // Kept: loaded from the folder, checked against the digest recorded beside it.
  EXPECT_EQ(fetch_vad_model(host.source(), models).bytes, host.model);
  EXPECT_EQ(host.server.count("/storage/vad.bin"), 1u);
  EXPECT_NE(log.text().find("Loading kept voice activity model: \"" + kept.string() + "\""),
            std::string::npos);

  // A kept file that no longer has its digest is fetched again.
  testing::write_file(kept, host.model.substr(1));
  EXPECT_EQ(fetch_vad_model(host.source(), models).bytes, host.model);
  EXPECT_EQ(host.server.count("/storage/vad.bin"), 2u);
  EXPECT_EQ(testing::read_file(kept), host.model);

  // What the host names and what it sends do not agree; the host names nothing; a pin.
  std::string other = host.model;
  other[other.size() / 2] ^= 1;
  const std::string url = host.server.url("/vad/ggml-silero-v6.2.0.bin");
  struct Case {
    std::string name;
    std::string body;
    std::string named;
    std::map<std::string, std::string> sha256_pins;
    std::map<std::string, std::string> sha1_pins;
    std::string error;  // empty: accepted
  };
  for (const Case& c : {
           Case{"altered",
                other,
                host.digest,
                {},
                {},
                "GET " + url + ": ggml-silero-v6.2.0.bin has SHA-256 " + sha256_hex(other) +
                    ", expected " + host.digest + " (named by the host); it was not kept"},
           Case{"no digest",
                host.model,
                "not-a-digest",
                {},
                {},
                "GET " + url +
                    ": the host names no SHA-256 for ggml-silero-v6.2.0.bin (X-Linked-Etag or "
                    "ETag), so it cannot be checked; pin one with "
                    "SORVANEL_WHISPER_MODEL_SHA256=ggml-silero-v6.2.0.bin=<64 hex digits>"},
           Case{"pinned, the host silent",
                other,
                "not-a-digest",
                {{"ggml-silero-v6.2.0.bin", sha256_hex(other)}},
                {},
                ""},
           Case{"the pin wins over the host",
                host.model,
                sha256_hex(other),
                {},
                {{"ggml-silero-v6.2.0.bin", sha1_hex(host.model)}},
                ""},
           Case{"a pin refuses what the host vouches for",
                other,
                sha256_hex(other),
                {{"ggml-silero-v6.2.0.bin", host.digest}},
                {},
                "GET " + url + ": ggml-silero-v6.2.0.bin has SHA-256 " + sha256_hex(other) +
                    ", expected " + host.digest + " (pinned); it was not kept"},
       }) {
    SCOPED_TRACE(c.name);
    host.serve(c.body, c.named);
    fs::remove(kept);
    const ModelSource pinned{"http://127.0.0.1:1/", dir.path() / "models", c.sha1_pins,
                             c.sha256_pins};
    try {
      EXPECT_EQ(fetch_vad_model(host.source(), pinned).bytes, c.body);
      EXPECT_EQ(c.error, "");
      EXPECT_TRUE(fs::exists(kept));
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.kind(), WhisperError::Kind::ModelFetch);
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_FALSE(fs::exists(kept));
    }
  }
}

// Recognition of a recording with the generated models: the test model says its sentence at
// the start of whatever it is given, so its times show what was recognised.
struct VadRecognition : ::testing::Test {
  TempDir dir;
  VadModel vad = generated_vad_model();
  LoadedModel model = load_model(testing::read_file(media_fixtures().model));

  Recognition recognise(const std::vector<float>& signal, WindowLayout windows = {}) {
    const fs::path wav = dir.path() / "a.wav";
    write_wav(wav, signal);
    RecognitionOptions options;
    options.vad = &vad;
    options.threads = 2;
    return recognise_wav_file(*model, wav, options, windows);
  }
};

TEST_F(VadRecognition, TimesStayOnTheRecordingsTimeline) {
  // Speech at 20 s after silence; then, in windows of 60 s, at 20 s and at 75 s.
  const Transcript one = recognise(joined({silence(20), speech(), silence(5)})).transcript;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(static_cast<double>(one[0].start) / 100, 20.0, 0.1);

  LogCapture log("sorvanel::handlers::whisper");
  const Transcript two =
      recognise(joined({silence(20), speech(), silence(53.5), speech(), silence(60)}),
                {60 * rate, 20 * rate})
          .transcript;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(static_cast<double>(two[0].start) / 100, 20.0, 0.1);
  EXPECT_NEAR(static_cast<double>(two[1].start) / 100, 20.0 + 1.5 + 53.5, 0.5);
  // The last window holds no speech and is not recognised.
  EXPECT_NE(log.text().find(": no speech, not recognised"), std::string::npos) << log.text();
}

TEST_F(VadRecognition, SilenceAndQuietNoiseAreNotRecognised) {
  for (const auto& [name, signal] : {std::pair{"digital silence", silence(30)},
                                     std::pair{"noise at -50 dBFS", noise(30, -50)}}) {
    SCOPED_TRACE(name);
    LogCapture log("sorvanel::handlers::whisper");
    EXPECT_TRUE(recognise(signal).transcript.empty());
    EXPECT_NE(log.text().find("Voice activity in \"" + (dir.path() / "a.wav").string() +
                              "\" 0:00-0:30: no speech, not recognised"),
              std::string::npos)
        << log.text();
  }
  // Without the detector the test model says its sentence over silence too.
  const fs::path wav = dir.path() / "a.wav";
  write_wav(wav, silence(30));
  EXPECT_EQ(recognise_wav_file(*model, wav, {.threads = 2}).transcript.size(), 1u);
}

// The whole transcription: the voice activity model fetched, the looping model's loops and tag
// taken out, silence answered as no speech; a voice activity model that cannot be had is a
// warn line, and the audio is recognised whole.
TEST(TranscribeWithGuards, LoopsAndTagsGoSilenceIsNoSpeech) {
  VadHost vad;
  HttpServer models;
  const std::string looping = testing::read_file(media_fixtures().looping_model);
  models.serve("/models/ggml-base.en.bin", HttpReply::text(looping));
  TempDir dir;
  TranscriptionSettings settings;
  settings.models = {
      models.url("/models/"), dir.path() / "models", {{"ggml-base.en.bin", sha1_hex(looping)}}};
  settings.vad = vad.source();
  // Models released at once, so that no idle timer outlives a run; the voice activity model
  // stays in it.
  settings.keeper = std::make_shared<ModelKeeper>(std::chrono::seconds(0));

  const std::string speaking = (dir.path() / "speaking.wav").string();
  // Long enough for the model's four segments.
  write_wav(speaking, joined({silence(2), sine(5, 0.3), silence(2)}));
  const std::string silent = (dir.path() / "silent.wav").string();
  write_wav(silent, silence(30));

  LogCapture log("sorvanel::handlers::whisper");
  auto transcribe = [&](const std::string& wav) {
    ::testing::internal::CaptureStdout();
    try {
      MediaTranscript transcript = run(transcribe_audio(wav, "BaseEn", "english", settings));
      ::testing::internal::GetCapturedStdout();
      return transcript;
    } catch (const std::exception& e) {
      ::testing::internal::GetCapturedStdout();
      ADD_FAILURE() << e.what();
      return MediaTranscript{};
    }
  };
  const MediaTranscript spoken = transcribe(speaking);
  const MediaTranscript nothing = transcribe(silent);
  settings.vad = VadModelSource{vad.server.url("/vad/"), "ggml-silero-v5.1.2.bin"};
  const MediaTranscript whole = transcribe(silent);

  EXPECT_FALSE(spoken.failed());
  EXPECT_EQ(spoken.text, std::string(testing::model_transcript) + "\n");
  // From where the sound starts (2 s, less whisper.cpp's padding) over the three loops (3.04 s).
  EXPECT_TRUE(
      std::regex_match(spoken.srt, std::regex("1\n00:00:01,9[5-9]0 --> 00:00:0(4,9|5,0)[0-9]0\n" +
                                              std::string(testing::model_transcript) + "\n\n")))
      << spoken.srt;
  EXPECT_NE(log.text().find("Took 3 of 4 segments out of the transcript of \"" + speaking +
                            "\": tags and repeats"),
            std::string::npos)
      << log.text();

  EXPECT_EQ(nothing.failure, (TranscriptFailure{TranscriptFailure::Kind::no_speech, ""}));
  EXPECT_EQ(nothing.text, "");
  EXPECT_EQ(nothing.srt, "");
  EXPECT_NE(log.text().find("No speech found in \"" + silent + "\""), std::string::npos);

  // Without voice activity detection the silence is recognised: the model loops on it.
  EXPECT_FALSE(whole.failed());
  EXPECT_EQ(whole.text, std::string(testing::model_transcript) + "\n");
  EXPECT_NE(log.text().find("WARN  [sorvanel::handlers::whisper] Voice activity detection is off "
                            "for this transcription: GET " +
                            vad.server.url("/vad/ggml-silero-v5.1.2.bin") + ": HTTP status 404"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(vad.server.count("/storage/vad.bin"), 1u);
}

}  // namespace
}  // namespace sorvanel::whisper
