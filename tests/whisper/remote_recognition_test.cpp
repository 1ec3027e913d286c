// Recognition on another machine: whisper.cpp's own whisper-server on loopback gives what the
// local recogniser gives, and a recording HTTP server shows what goes to either API, what
// comes back onto the recording's timeline, and how failures end.
#include "whisper/remote_recognition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "text.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/library.hpp"
#include "whisper/media_transcription.hpp"
#include "whisper/transcript_language.hpp"
#include "whisper/wav.hpp"
#include "whisper/whisper_server.hpp"

namespace sorvanel::whisper::remote_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::LogCapture;
using testing::media_fixtures;
using testing::run;
using testing::TempDir;

constexpr const char* log_target = "sorvanel::handlers::whisper";

// A 16 kHz mono WAV file of a tone, silent from `pause_from` for `pause` seconds.
fs::path tone_wav(const TempDir& dir, double seconds, double pause_from = 0, double pause = 0) {
  const fs::path path = dir.path() / "tone.wav";
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const bool quiet = t >= pause_from && t < pause_from + pause;
    samples[i] =
        quiet ? 0 : static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 300 * t));
  }
  WavWriter writer(path, {1, 16000, 16});
  writer.write_samples(samples);
  writer.finish();
  return path;
}

std::string cached(const TempDir& dir, const fs::path& fixture) {
  const fs::path copy = dir.path() / ("message-9" + fixture.extension().string());
  fs::copy_file(fixture, copy);
  return copy.string();
}

// The model repository, serving one model file under every name.
struct ModelServer {
  HttpServer server;
  explicit ModelServer(const fs::path& model_file) {
    const std::string model = testing::read_file(model_file);
    for (const char* name : {"base.en", "base", "tiny"}) {
      server.serve(std::string("/models/ggml-") + name + ".bin", HttpReply::text(model));
    }
  }
  ModelSource source() const {
    return {server.url("/models/"), std::nullopt, testing::model_pins()};
  }
};

WhisperServer server_at(std::string url, WhisperServer::Api api = WhisperServer::Api::whisper_cpp) {
  WhisperServer server;
  server.url = std::move(url);
  server.api = api;
  return server;
}

// The 16-bit samples of a posted WAV file, which must be 16 kHz mono PCM.
std::vector<std::int16_t> posted_samples(const std::string& wav) {
  EXPECT_GE(wav.size(), 44u);
  if (wav.size() < 44) return {};
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(wav[at]) |
                                 static_cast<unsigned char>(wav[at + 1]) << 8);
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1u);  // PCM
  EXPECT_EQ(u16(22), 1u);  // mono
  EXPECT_EQ(u16(24) | u16(26) << 16, 16000u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u16(40) | u16(42) << 16, wav.size() - 44);
  std::vector<std::int16_t> samples((wav.size() - 44) / 2);
  std::memcpy(samples.data(), wav.data() + 44, samples.size() * 2);
  return samples;
}

// One segment for whatever is posted, in the verbose_json form.
std::string answer(const std::string& text, double start, double end,
                   const std::string& language = "english") {
  return R"({"task":"transcribe","language":")" + language + R"(","duration":3.0,"text":")" + text +
         R"(","segments":[{"id":0,"start":)" + std::to_string(start) + R"(,"end":)" +
         std::to_string(end) + R"(,"text":")" + text + R"(","no_speech_prob":0.01}]})";
}

// whisper-server with the test models gives the local recogniser's transcripts: the text and
// SubRip forms of media in each language setting, windows prompted and put on the recording's
// timeline, the language detected in the first window. The model is never fetched here.
TEST(RemoteRecognition, WhisperServerGivesWhatTheLocalRecogniserGives) {
  const int threads = available_processors();
  testing::WhisperServerProcess english_only(media_fixtures().model, threads);
  testing::WhisperServerProcess multilingual(media_fixtures().multilingual_model, threads);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ModelServer english_models(media_fixtures().model);
  ModelServer multilingual_models(media_fixtures().multilingual_model);
  ModelSource multilingual_source = multilingual_models.source();
  multilingual_source.sha1_pins["ggml-base.bin"] =
      sha1_hex(testing::read_file(media_fixtures().multilingual_model));

  struct Case {
    fs::path media;
    std::string model;
    std::string language;
  };
  TempDir dir;
  const std::string video = cached(dir, media_fixtures().video_mp4);
  const std::string voice = (dir.path() / "message-9.ogg").string();
  fs::copy_file(media_fixtures().opus_ogg, voice);
  for (const Case& c : {Case{video, "BaseEn", "english"}, Case{voice, "BaseEn", "de"},
                        Case{voice, "base", "original"}}) {
    SCOPED_TRACE(c.media.filename().string() + " " + c.model + " " + c.language);
    const bool english = c.model == "BaseEn";
    TranscriptionSettings local{.models = english ? english_models.source() : multilingual_source};
    TranscriptionSettings remote = local;
    remote.server = server_at(english ? english_only.url() : multilingual.url());
    ::testing::internal::CaptureStdout();
    const MediaTranscript here = run(transcribe_media(c.media, c.model, c.language, local));
    const std::size_t fetched =
        english_models.server.requests().size() + multilingual_models.server.requests().size();
    const MediaTranscript there = run(transcribe_media(c.media, c.model, c.language, remote));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(there.failed()) << there.failure->detail << english_only.output();
    EXPECT_EQ(there.text, here.text);
    EXPECT_EQ(there.srt, here.srt);
    EXPECT_EQ(there.language, here.language);
    EXPECT_EQ(english_despite_setting(there, c.language),
              english_despite_setting(here, c.language));
    EXPECT_NE(printed.find("📜 SRT: " + there.srt + "\n"), std::string::npos) << printed;
    EXPECT_EQ(
        english_models.server.requests().size() + multilingual_models.server.requests().size(),
        fetched);
  }

  // 70 s with a pause at 35 s in windows of at most 40 s (the program takes ten minutes), in
  // English and in the language detected in the first window.
  struct Windows {
    const testing::WhisperServerProcess& server;
    fs::path model;
    std::string language;
  };
  const WindowLayout layout{40 * 16000, 10 * 16000};
  for (const Windows& w : {Windows{english_only, media_fixtures().model, "en"},
                           Windows{multilingual, media_fixtures().multilingual_model, "auto"}}) {
    SCOPED_TRACE(w.language);
    TempDir long_dir;
    const fs::path wav = tone_wav(long_dir, 70, 35, 1.5);
    RecognitionOptions options;
    options.language = w.language;
    options.translate = false;
    const LoadedModel model = load_model(testing::read_file(w.model));
    const Recognition here = recognise_wav_file(*model, wav, options, layout);
    const Recognition there =
        recognise_wav_file_on_server(server_at(w.server.url()), wav, options, "base", layout);
    EXPECT_GE(there.transcript.size(), 4u);
    EXPECT_EQ(there.transcript, here.transcript);
    EXPECT_EQ(there.language, here.language);
  }
}

// What goes to each API: the path, the form's fields, the key and the WAV file; and what comes
// back, the segments in the text and SubRip forms, the language as a code.
TEST(RemoteRecognition, EachApiGetsItsFormAndItsAnswerIsRead) {
  TempDir dir;
  const fs::path wav = tone_wav(dir, 3);
  using Api = WhisperServer::Api;
  struct Case {
    Api api;
    std::string setting;
    std::string key;
    std::optional<std::string> model;
    std::string path;
    std::map<std::string, std::string> fields;  // "-": must not be sent
    std::string answered_language;
    std::string language;
  };
  const std::map<std::string, std::string> whisper_cpp_decoding = {
      {"response_format", "verbose_json"},
      {"beam_size", "5"},
      {"best_of", "1"},
      {"token_timestamps", "true"},
      {"split_on_word", "true"},
      {"max_len", "1000000"},
      {"temperature", "0"},
      {"no_language_probabilities", "true"},
      {"model", "-"},
      {"prompt", "-"}};
  auto with = [](std::map<std::string, std::string> base,
                 const std::map<std::string, std::string>& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  for (const Case& c : {
           Case{Api::whisper_cpp,
                "english",
                "",
                {},
                "/inference",
                with(whisper_cpp_decoding, {{"language", "en"}, {"translate", "true"}}),
                "english",
                "en"},
           Case{Api::whisper_cpp,
                "original",
                "sk-key",
                {},
                "/inference",
                with(whisper_cpp_decoding, {{"language", "auto"}, {"translate", "false"}}),
                "german",
                "de"},
           Case{Api::whisper_cpp,
                "de",
                "",
                {},
                "/inference",
                with(whisper_cpp_decoding, {{"language", "de"}, {"translate", "false"}}),
                "german",
                "de"},
           Case{Api::openai,
                "english",
                "sk-key",
                {},
                "/v1/audio/translations",
                {{"model", "base.en"},
                 {"response_format", "verbose_json"},
                 {"language", "-"},
                 {"translate", "-"},
                 {"prompt", "-"}},
                "english",
                "en"},
           Case{Api::openai,
                "original",
                "",
                "large-v3",
                "/v1/audio/transcriptions",
                {{"model", "large-v3"}, {"response_format", "verbose_json"}, {"language", "-"}},
                "German",
                "de"},
           Case{Api::openai,
                "de",
                "",
                {},
                "/v1/audio/transcriptions",
                {{"model", "base.en"}, {"language", "de"}},
                "de",
                "de"},
       }) {
    SCOPED_TRACE(std::string(c.api == Api::openai ? "openai " : "whisper.cpp ") + c.setting);
    HttpServer recorder;
    WhisperServer server = server_at(recorder.url("/base"), c.api);
    recorder.serve("/base" + c.path,
                   HttpReply::json(answer(" Hi --> there.", 0.25, 1.5, c.answered_language)));
    server.key = c.key;
    server.model = c.model;
    TranscriptionSettings settings{.models = {"http://127.0.0.1:9/none/", std::nullopt, {}}};
    settings.server = server;
    ::testing::internal::CaptureStdout();
    const MediaTranscript transcript =
        run(transcribe_audio(wav.string(), "BaseEn", c.setting, settings));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(transcript.text, "Hi --> there.\n");
    EXPECT_EQ(transcript.srt, "1\n00:00:00,250 --> 00:00:01,500\nHi -> there.\n\n");
    EXPECT_EQ(transcript.language, c.language);

    ASSERT_EQ(recorder.requests().size(), 1u);
    const HttpRequest posted = recorder.requests().front();
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.path, "/base" + c.path);
    if (c.key.empty()) {
      EXPECT_EQ(posted.headers.count("authorization"), 0u);
    } else {
      EXPECT_EQ(posted.headers.at("authorization"), "Bearer " + c.key);
    }
    const auto form = testing::form_parts(posted);
    for (const auto& [name, value] : c.fields) {
      SCOPED_TRACE(name);
      if (value == "-") {
        EXPECT_EQ(form.count(name), 0u);
      } else {
        ASSERT_EQ(form.count(name), 1u);
        EXPECT_EQ(form.at(name).data, value);
      }
    }
    ASSERT_EQ(form.count("file"), 1u);
    EXPECT_EQ(form.at("file").file_name, "audio.wav");
    EXPECT_EQ(form.at("file").content_type, "audio/wav");
    EXPECT_EQ(posted_samples(form.at("file").data).size(), WavSpeech(wav).samples());
  }
}

// Each window goes as the very samples the local recogniser would get, prompted with the text
// of the window before and asked in the language the first one found; the segments come back
// onto the recording's timeline.
TEST(RemoteRecognition, WindowsGoOneByOnePromptedAndComeBackOnTheRecordingsTimeline) {
  TempDir dir;
  const fs::path wav = tone_wav(dir, 25, 8, 1.5);
  HttpServer recorder;
  int window = 0;
  recorder.on("/inference", [&](const HttpRequest&) {
    ++window;
    return HttpReply::json(answer(" Window " + std::to_string(window) + ".", 0.5, 1.0, "german"));
  });
  RecognitionOptions options;
  options.language = "auto";
  options.translate = false;
  std::vector<int> percents;
  options.progress = [&](int percent) { percents.push_back(percent); };
  const Recognition recognition = recognise_wav_file_on_server(
      server_at(recorder.url()), wav, options, "base", {10 * 16000, 3 * 16000});

  const std::vector<HttpRequest> posted = recorder.requests();
  ASSERT_EQ(posted.size(), 3u);
  std::vector<std::int16_t> all;
  std::vector<std::int64_t> window_starts;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    SCOPED_TRACE(i);
    const auto form = testing::form_parts(posted[i]);
    window_starts.push_back(static_cast<std::int64_t>(all.size() / 160));
    const std::vector<std::int16_t> samples = posted_samples(form.at("file").data);
    all.insert(all.end(), samples.begin(), samples.end());
    EXPECT_EQ(form.at("language").data, i == 0 ? "auto" : "de");
    if (i == 0) {
      EXPECT_EQ(form.count("prompt"), 0u);
    } else {
      EXPECT_EQ(form.at("prompt").data, "Window " + std::to_string(i) + ".");
    }
  }
  // The first window ends in the pause (8 to 9.5 s), in the quietest second of its last 3 s.
  EXPECT_NEAR(static_cast<double>(window_starts[1]), 900, 30);
  std::vector<float> prepared;
  WavSpeech audio(wav);
  while (audio.fill(prepared, prepared.size() + 65536, nullptr)) {
  }
  ASSERT_EQ(all.size(), prepared.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(static_cast<float>(all[i]) / 32768.0f, prepared[i]) << "sample " << i;
  }

  ASSERT_EQ(recognition.transcript.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recognition.transcript[i],
              (TranscriptSegment{window_starts[i] + 50, window_starts[i] + 100,
                                 " Window " + std::to_string(i + 1) + "."}));
  }
  EXPECT_EQ(recognition.language, "de");
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
}

// Every failure of the server is a Warn line (an Error line for a refused key) naming it; with
// the fallback "none" the transcription's error names it too, and no model is fetched. The key
// is never shown. With the fallback "local" the job first moves to the local pool, then this
// machine recognises.
TEST(RemoteRecognition, FailuresAreLoggedThenFallBackOrFailNamingTheServer) {
  const std::string key = "sk-never-shown-42";
  HttpServer recorder;
  auto reply = [](int status, std::string body) {
    return HttpReply::json(std::move(body), status);
  };
  HttpReply slow = HttpReply::json(answer(" Late.", 0, 1));
  slow.delay = 2500ms;
  recorder.serve("/busy/inference", reply(503, R"({"error":"model is loading"})"));
  recorder.serve("/refused/inference", reply(401, R"({"error":"bad key"})"));
  recorder.serve("/forbidden/inference", reply(403, ""));
  recorder.serve("/not-json/inference", reply(200, "<html>hello</html>"));
  recorder.serve("/no-segments/inference", reply(200, R"({"text":"Hi"})"));
  recorder.serve("/no-end/inference", reply(200, R"({"segments":[{"start":0,"text":"Hi"}]})"));
  recorder.serve("/no-language/inference", reply(200, R"({"segments":[],"language":"klingon"})"));
  recorder.serve("/huge/inference", reply(200, std::string(17 << 20, ' ')));
  recorder.serve("/slow/inference", slow);
  std::string gone;
  {
    HttpServer stopped;
    gone = stopped.url("/gone");
  }
  struct Case {
    std::string url;
    bool with_key;
    std::string language;
    std::string level;
    std::string why;
  };
  const std::vector<Case> cases = {
      {recorder.url("/busy"), true, "english", "WARN ",
       "answered HTTP 503: {\"error\":\"model is loading\"}"},
      {recorder.url("/refused"), true, "english", "ERROR", "refused the key (HTTP 401)"},
      {recorder.url("/forbidden"), false, "english", "ERROR",
       "asks for a key (HTTP 403); SORVANEL_WHISPER_SERVER_KEY is not set"},
      {recorder.url("/not-json"), true, "english", "WARN ",
       "sent a malformed answer: the answer is not JSON"},
      {recorder.url("/no-segments"), true, "english", "WARN ",
       "sent a malformed answer: the answer has no \"segments\" array"},
      {recorder.url("/no-end"), true, "english", "WARN ",
       "sent a malformed answer: segment 1 has no number \"end\""},
      {recorder.url("/no-language"), true, "original", "WARN ",
       "sent a malformed answer: it names an unknown language \"klingon\""},
      {recorder.url("/huge"), true, "english", "WARN ", "sent an answer larger than 16 MiB"},
      {recorder.url("/slow"), true, "english", "WARN ",
       "did not answer within 1 s (SORVANEL_WHISPER_SERVER_TIMEOUT)"},
      {gone, true, "english", "WARN ", "cannot be reached: "},
  };
  TempDir dir;
  const std::string media = cached(dir, media_fixtures().speech_m4a);
  ModelServer models(media_fixtures().model);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WhisperServer server = server_at(c.url);
    server.key = c.with_key ? key : "";
    server.timeout_seconds = 1;
    server.fallback_local = false;
    TranscriptionSettings settings{.models = models.source()};
    settings.server = server;
    LogCapture log(log_target);
    ::testing::internal::CaptureStdout();
    const MediaTranscript transcript = run(transcribe_media(media, "BaseEn", c.language, settings));
    ::testing::internal::GetCapturedStdout();
    const std::string failure = "whisper-server at " + c.url + " " + c.why;
    const std::string quoted = text::debug_quoted(failure);
    ASSERT_TRUE(transcript.failed());
    EXPECT_EQ(transcript.failure->kind, TranscriptFailure::Kind::transcription);
    const std::string& detail = transcript.failure->detail;
    EXPECT_TRUE(detail.starts_with(quoted.substr(0, quoted.size() - 1))) << detail;
    EXPECT_NE(log.text().find(c.level + " [" + log_target + "] " + failure), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("(SORVANEL_WHISPER_SERVER_FALLBACK=none)"), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
    EXPECT_EQ(detail.find(key), std::string::npos) << detail;
  }
  EXPECT_EQ(models.server.requests().size(), 0u);

  // The fallback: after the Warn line the local place is awaited once, then the model fetched.
  WhisperServer server = server_at(recorder.url("/busy"));
  TranscriptionSettings settings{.models = models.source()};
  settings.server = server;
  int turns = 0;
  settings.before_local = [&turns]() -> boost::asio::awaitable<void> {
    ++turns;
    co_return;
  };
  LogCapture log(log_target);
  ::testing::internal::CaptureStdout();
  const MediaTranscript transcript = run(transcribe_media(media, "BaseEn", "english", settings));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(transcript.text, std::string(testing::model_transcript) + "\n");
  EXPECT_EQ(turns, 1);
  EXPECT_NE(log.text().find("WARN  [" + std::string(log_target) + "] whisper-server at " +
                            recorder.url("/busy") +
                            " answered HTTP 503: {\"error\":\"model is loading\"}; recognising "
                            "on this machine instead\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(models.server.count("/models/ggml-base.en.bin"), 1u);
}

}  // namespace
}  // namespace sorvanel::whisper::remote_tests
