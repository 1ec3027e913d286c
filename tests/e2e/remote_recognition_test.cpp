// The program pointed at whisper.cpp's own whisper-server on loopback: /w and /srt answer as
// local recognition does, without the model on this machine, and when the server stops the
// next /w is recognised here after a Warn line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "support/http_server.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/library.hpp"
#include "whisper/whisper_server.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;

class RemoteRecognitionTest : public SorvanelTest {
 protected:
  // Waits until `done` holds for the fake's records, at most 60 s.
  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The user's `command` in the friends group, replying to Carol's message with file `file`;
  // the command's id.
  std::int32_t command_on(const std::string& command, std::int64_t file) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t media = t.add_message(kAlice, friends, kCarol, "", file);
      const std::int32_t m = t.add_message(kAlice, friends, kAlice, command, std::nullopt, media);
      t.push_message(kAlice, m);
      return m;
    });
  }

  // Waits for the command's message to be edited into `text`.
  bool answered(std::int32_t command, const std::string& text) {
    return eventually([&](fake_dc::FakeTelegram& t) {
      for (const fake_dc::EditRecord& edit : t.edits()) {
        if (edit.id == command && edit.text == text) return true;
      }
      return false;
    });
  }
};

TEST_F(RemoteRecognitionTest, TranscriptsComeFromTheServerAndFromHereOnceItStops) {
  const MediaFixtures& media = media_fixtures();
  WhisperServerProcess server(media.model, whisper::available_processors());
  ASSERT_FALSE(HasFailure());
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  telegram().call([&](fake_dc::FakeTelegram& t) {
    for (const std::int64_t id : {930, 932}) {
      fake_dc::FakeFile voice;
      voice.id = id;
      voice.mime_type = "audio/ogg";
      voice.voice = true;
      const std::string bytes = read_file(media.opus_ogg);
      voice.content.assign(bytes.begin(), bytes.end());
      t.add_file(voice);
    }
    fake_dc::FakeFile video;
    video.id = 931;
    video.mime_type = "video/mp4";
    video.file_name = "Team call.mp4";
    video.video = true;
    const std::string bytes = read_file(media.video_mp4);
    video.content.assign(bytes.begin(), bytes.end());
    t.add_file(video);
    return 0;
  });
  auto env = credentials_env();
  env["SORVANEL_WHISPER_SERVER"] = server.url();
  env["SORVANEL_WHISPER_MODEL_URL"] = models.url("/models/");
  env["SORVANEL_WHISPER_MODEL_SHA1"] = model_pins_setting();
  auto child = start(env);
  ASSERT_TRUE(child->wait_for_line("1234567890123 - News", 30s)) << child->stdout_text();
  EXPECT_NE(child->stdout_text().find("INFO  [sorvanel] Speech is recognised by the "
                                      "whisper-server at " +
                                      server.url() +
                                      ", 4 transcriptions at once; when it fails, on this "
                                      "machine\n"),
            std::string::npos)
      << child->stdout_text();

  // What local recognition gives with this model (see the whisper tests).
  const std::string transcript = std::string(model_transcript) + "\n";
  const std::int32_t w = command_on("/w", 930);
  ASSERT_TRUE(answered(w, transcript)) << child->stdout_text();
  const std::int32_t srt = command_on("/srt", 931);
  ASSERT_TRUE(answered(srt, transcript)) << child->stdout_text();
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !t.documents().empty(); }));
  const fake_dc::DocumentRecord subtitles =
      telegram().call([](fake_dc::FakeTelegram& t) { return t.documents().front(); });
  EXPECT_EQ(std::string(subtitles.content.begin(), subtitles.content.end()),
            "1\n00:00:00,000 --> 00:00:01,000\n" + transcript + "\n");
  EXPECT_EQ(models.requests().size(), 0u);  // the model stayed on the server
  EXPECT_TRUE(child->wait_for_line("on whisper-server at " + server.url() + ": 1 segments"))
      << child->stdout_text();

  server.stop();
  const std::int32_t again = command_on("/w", 932);
  ASSERT_TRUE(answered(again, transcript)) << child->stdout_text();
  const std::optional<std::string> warned =
      child->wait_for_line("WARN  [sorvanel::handlers::whisper] whisper-server at " + server.url() +
                           " cannot be reached: ");
  ASSERT_TRUE(warned) << child->stdout_text();
  EXPECT_TRUE(warned->ends_with("; recognising on this machine instead")) << *warned;
  EXPECT_EQ(models.count("/models/ggml-base.en.bin"), 1u);

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

}  // namespace
}  // namespace sorvanel::testing
