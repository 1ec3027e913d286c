// The program's job, with the real binary against the fake Telegram, a local oEmbed endpoint
// and the stand-in Fabric: commands in any chat edited into their answers, a watched group's
// video links, an MP4 transcribed with the real whisper.cpp and a generated model, and a
// failed job ending that job only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "log_targets.hpp"
#include "support/http_server.hpp"
#include "whisper/fixtures.hpp"
#include "whisper/model_store.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;
using fake_dc::FakeChatKind;

class HandlersTest : public SorvanelTest {
 protected:
  HandlersTest() {
    oembed_.on("/oembed", [](const HttpRequest& request) {
      if (request.query == "url=https://youtu.be/real") return HttpReply::json("{}");
      return HttpReply::text("Not Found", 404);
    });
  }

  // Starts the program with `extra` settings and waits until its update loop runs.
  std::unique_ptr<ChildProcess> start_running(
      const std::map<std::string, std::string>& extra = {}) {
    auto env = credentials_env();
    env["SORVANEL_OEMBED_URL"] = oembed_.url("/oembed?url=");
    for (const auto& [name, value] : extra) env[name] = value;
    auto child = start(env);
    EXPECT_TRUE(child->wait_for_line("1234567890123 - News", 30s)) << child->stdout_text();
    return child;
  }

  // Starts the program watching Carol's chat, with its models from `models`.
  std::unique_ptr<ChildProcess> start_transcribing(const HttpServer& models) {
    return start_running({{"CHAT_IDS", std::to_string(kCarol)},
                          {"SORVANEL_WHISPER_MODEL_URL", models.url("/models/")},
                          {"SORVANEL_WHISPER_MODEL_SHA1", model_pins_setting()}});
  }

  // A message written into `peer` by `from` and pushed to the program; its id.
  std::int32_t arrives(fake_dc::FakePeer peer, std::int64_t from, const std::string& text) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, peer, from, text);
      t.push_message(kAlice, id);
      return id;
    });
  }

  // Waits until `done` holds for the fake's records, at most 60 s (transcriptions share the
  // processors with the other tests).
  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done) {
    for (int i = 0; i < 1200; ++i) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  HttpServer oembed_;
};

TEST_F(HandlersTest, CommandsInAnyChatAndVideoLinksInAWatchedGroup) {
  auto child = start_running();

  arrives(carol, kAlice, "/help");
  arrives(carol, kAlice, "/chatAdd");
  arrives(friends, kCarol, "https://youtu.be/real");  // not watched yet: nothing
  arrives(carol, kAlice, "/chatAdd 50");
  arrives(friends, kCarol, "look https://youtu.be/real");
  arrives(friends, kCarol, "youtube.com is slow today");  // no link: nothing
  arrives(friends, kCarol, "https://youtu.be/channel");
  arrives(friends, kCarol, "HTTPS://YOUTU.BE/REAL");  // not a link: nothing
  arrives(friends, kAlice, "/l");                     // the user's own message is a command
  arrives(carol, kAlice, "/f -p summarize some text");
  // The watched group's answers are jobs of their own, which may end after the commands'.
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) {
    return t.edits().size() >= 5 && t.sent().size() >= 3;
  })) << child->stdout_text();

  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_EQ(edits.size(), 5u);
  EXPECT_EQ(edits[0].text.size(), 219u);
  EXPECT_TRUE(edits[0].text.starts_with("Getting started:\n"));
  EXPECT_EQ(edits[1].text, "Usage: /chatAdd <id>");
  EXPECT_EQ(edits[2].text, "Enabled AI on 50");
  // The two Fabric runs go on side by side: either may answer first.
  std::map<std::string, fake_dc::FakePeer> fabric_answers;
  for (std::size_t i = 3; i < 5; ++i) fabric_answers.emplace(edits[i].text, edits[i].peer);
  EXPECT_EQ(fabric_answers, (std::map<std::string, fake_dc::FakePeer>{
                                {"extract_wisdom\nsummarize\n", friends},
                                {"pattern summarize on: some text\n", carol}}));

  // The greeting at start-up, then the two answers in the group.
  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].peer, friends);
  EXPECT_EQ(sent[1].text, "WISDOM of https://youtu.be/real\n");
  EXPECT_EQ(sent[2].text, "Invalid YouTube URL or not a video");
  // Only the links were checked, each as it stands in the text (side by side: in any order).
  std::multiset<std::string> asked;
  for (const auto& request : oembed_.requests()) asked.insert(request.query);
  EXPECT_EQ(asked, (std::multiset<std::string>{"url=https://youtu.be/channel",
                                               "url=https://youtu.be/real"}));
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":12345,"api_hash":"0123456789abcdef","chat_ids":[1001,50],)"
            R"("whisper_model":"BaseEn","transcript_language":"english"})");

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

// What the user writes to a contact without "/" or "!" is a private message: it stays as
// written and is not even logged. "/help" there and "help" in Saved Messages are commands.
TEST_F(HandlersTest, OrdinaryMessagesToAContactStayAsWritten) {
  const fake_dc::FakePeer saved{FakeChatKind::user, kAlice};
  auto child = start_running({{"CHAT_IDS", "50"}});

  for (const char* text :
       {"a bit late, sorry", "(ids) are in the spreadsheet", "help me carry the boxes tomorrow?",
        "start without me", "w/e, see you there", "50"}) {
    arrives(carol, kAlice, text);
  }
  const std::int32_t help = arrives(carol, kAlice, "/help");
  const std::int32_t in_saved = arrives(saved, kAlice, "help");
  // Fabric gets none of the program's credentials and settings.
  const std::int32_t fabric = arrives(carol, kAlice, "!f -p env x");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.edits().size() >= 3; }))
      << child->stdout_text();
  std::this_thread::sleep_for(300ms);  // room for a wrong edit to show

  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_EQ(edits.size(), 3u) << child->stdout_text();
  EXPECT_EQ(edits[0].peer, carol);
  EXPECT_EQ(edits[0].id, help);
  EXPECT_TRUE(edits[0].text.starts_with("Getting started:\n")) << edits[0].text;
  EXPECT_EQ(edits[1].peer, saved);
  EXPECT_EQ(edits[1].id, in_saved);
  EXPECT_EQ(edits[1].text.size(), 219u);
  EXPECT_EQ(edits[2].id, fabric);
  EXPECT_EQ(edits[2].text, "pattern env on: x\n");
  // The group stays watched: "50" to Carol was no command.
  EXPECT_NE(read_file(data_file()).find(R"("chat_ids":[50,1001])"), std::string::npos)
      << read_file(data_file());

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();

  const std::string out = child->stdout_text();
  std::size_t parsed = 0;
  for (std::size_t at = out.find("parse_command:"); at != std::string::npos;
       at = out.find("parse_command:", at + 1)) {
    ++parsed;
  }
  EXPECT_EQ(parsed, 3u) << out;
  EXPECT_NE(out.find("[sorvanel::handlers::you_hander] Chat:1003 parse_command: help [] \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[sorvanel::handlers::you_hander] Chat:1001 parse_command: help [] \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("sorry"), std::string::npos) << out;
  EXPECT_EQ(out.find("spreadsheet"), std::string::npos) << out;
}

// A word that merely begins like a command, a note in Saved Messages and a forwarded message
// are no commands: each stays as written and unlogged, while "help" and "/a <id>" in Saved
// Messages still work.
TEST_F(HandlersTest, CommandsOnlyWhereMeant) {
  const fake_dc::FakePeer saved{FakeChatKind::user, kAlice};
  auto child = start_running({{"CHAT_IDS", "50"}});

  for (const char* text :
       {"/r/linux has a thread on this", "/w/e I will be late", "/d-day is Tuesday",
        "/f*** this traffic", "!!! I got the job, do not tell anyone"}) {
    arrives(carol, kAlice, text);
  }
  for (const char* note :
       {"a reminder: call the bank at 9", "help me remember the dates", "r u there?"}) {
    arrives(saved, kAlice, note);
  }
  // What Carol wrote, forwarded by the user to Saved Messages.
  for (const char* text : {"help me with the boxes", "50"}) {
    telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, saved, kAlice, text);
      t.forward_of(kAlice, id, kCarol);
      t.push_message(kAlice, id);
    });
  }
  const std::int32_t help = arrives(saved, kAlice, "help");
  const std::int32_t add = arrives(saved, kAlice, "/a 77");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.edits().size() >= 2; }))
      << child->stdout_text();
  std::this_thread::sleep_for(300ms);  // room for a wrong edit to show

  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_EQ(edits.size(), 2u) << child->stdout_text();
  EXPECT_EQ(edits[0].id, help);
  EXPECT_EQ(edits[0].text.size(), 219u);
  EXPECT_EQ(edits[1].id, add);
  EXPECT_EQ(edits[1].text, "Enabled AI on 77");
  // The forwarded "50" left the group watched.
  EXPECT_NE(read_file(data_file()).find(R"("chat_ids":[50,1001,77])"), std::string::npos)
      << read_file(data_file());

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  const std::string out = child->stdout_text();
  std::size_t parsed = 0;
  for (std::size_t at = out.find("parse_command:"); at != std::string::npos;
       at = out.find("parse_command:", at + 1)) {
    ++parsed;
  }
  EXPECT_EQ(parsed, 2u) << out;
  for (const char* secret :
       {"r/linux", "Tuesday", "traffic", "the job", "bank", "dates", "boxes"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  }
}

// Every log target of the program's list is written in a real run, under its own name: a
// first run (the data store), a watched channel that refuses the answer to a video link
// (Fabric, the update loop), and /w on a voice message (the command, the media download, the
// transcription).
TEST_F(HandlersTest, EveryLogTargetAppearsInARealRun) {
  constexpr std::int64_t kNews = 1234567890123;
  const fake_dc::FakePeer news{FakeChatKind::channel, kNews};
  const MediaFixtures& media = media_fixtures();
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  telegram().call([&](fake_dc::FakeTelegram& t) {
    t.set_rights(kAlice, news, {.admin = false});
    fake_dc::FakeFile voice;
    voice.id = 920;
    voice.mime_type = "audio/ogg";
    voice.voice = true;
    const std::string bytes = read_file(media.opus_ogg);
    voice.content.assign(bytes.begin(), bytes.end());
    t.add_file(voice);
    return 0;
  });
  auto child = start_running({{"CHAT_IDS", std::to_string(kNews)},
                              {"SORVANEL_WHISPER_MODEL_URL", models.url("/models/")},
                              {"SORVANEL_WHISPER_MODEL_SHA1", model_pins_setting()}});
  ASSERT_FALSE(HasFailure());

  arrives(news, 0, "https://youtu.be/real");
  ASSERT_TRUE(child->wait_for_line("No answer to message", 20s)) << child->stdout_text();
  telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t voice = t.add_message(kAlice, carol, kCarol, "", 920);
    t.push_message(kAlice, t.add_message(kAlice, carol, kAlice, "/w", std::nullopt, voice));
    return 0;
  });
  const std::string transcript = std::string(model_transcript) + "\n";
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return !t.edits().empty() && t.edits().back().text == transcript;
  })) << child->stdout_text();
  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();

  const std::string out = child->stdout_text();
  // The list itself is pinned by the logging unit test.
  const std::set<std::string> targets(logging::target::all.begin(), logging::target::all.end());
  for (const std::string& target : targets) {
    EXPECT_NE(out.find(" [" + target + "] "), std::string::npos) << target << "\n" << out;
  }
  // And no other name of the program's own.
  for (std::size_t at = out.find(" [sorvanel"); at != std::string::npos;
       at = out.find(" [sorvanel", at + 1)) {
    const std::string target = out.substr(at + 2, out.find(']', at) - at - 2);
    EXPECT_TRUE(targets.contains(target)) << target;
  }
}

// A job that fails (here a Fabric that can no longer be started) ends that job only: it is
// logged with its message, and the program goes on serving.
TEST_F(HandlersTest, AFailedJobEndsThatJobOnly) {
  auto child = start_running();
  // Fabric can no longer be started: "/patterns" fails outside the Fabric command.
  ::chmod((work_dir() / "data" / "fabric-linux-amd64").c_str(), 0644);
  const std::int32_t patterns = arrives({FakeChatKind::user, kCarol}, kAlice, "/patterns");
  ASSERT_TRUE(
      child->wait_for_line("ERROR [sorvanel::handlers::update_handler] No answer to message " +
                           std::to_string(patterns) + " in Carol(1003): "))
      << child->stdout_text();
  const std::int32_t help = arrives({FakeChatKind::user, kCarol}, kAlice, "/help");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    for (const auto& edit : t.edits()) {
      if (edit.id == help) return true;
    }
    return false;
  })) << child->stdout_text();
  EXPECT_FALSE(telegram().call([&](fake_dc::FakeTelegram& t) {
    for (const auto& edit : t.edits()) {
      if (edit.id == patterns) return true;
    }
    return false;
  }));
  child->send_signal(SIGTERM);
  const auto status = child->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

TEST_F(HandlersTest, Mp4OnAnotherDataCentreIsTranscribedAsAReply) {
  const MediaFixtures& media = media_fixtures();
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  const std::string video = read_file(media.video_mp4);
  const std::int32_t earlier = telegram().call([&](fake_dc::FakeTelegram& t) {
    fake_dc::FakeFile file;
    file.id = 900;
    file.dc = 3;
    file.mime_type = "video/mp4";
    file.file_name = "speech.mp4";
    file.video = true;
    file.content.assign(video.begin(), video.end());
    t.add_file(file);
    return t.add_message(kAlice, carol, kCarol, "listen to this");
  });

  auto child = start_transcribing(models);
  ASSERT_FALSE(HasFailure());
  const std::int32_t id = telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t m = t.add_message(kAlice, carol, kCarol, "", 900, earlier);
    t.push_message(kAlice, m);
    return m;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.sent().size() >= 2; }))
      << child->stdout_text();

  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  EXPECT_EQ(sent[1].peer, carol);
  EXPECT_EQ(sent[1].text, std::string(model_transcript) + "\n");
  EXPECT_EQ(sent[1].reply_to, earlier);
  const auto cached =
      work_dir() / "data" / "cache" / ("message-1003-" + std::to_string(id) + ".mp4");
  EXPECT_EQ(read_file(cached), video);
  EXPECT_FALSE(std::filesystem::exists(cached.string() + ".part"));

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

// The bytes of the regular files in `dir`.
std::uintmax_t folder_size(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

// An MP4 file of `size` bytes: `mp4` followed by a free box, which players skip.
std::string padded_mp4(const std::string& mp4, std::size_t size) {
  const std::size_t box = size - mp4.size();
  std::string out = mp4;
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((box >> shift) & 0xFF));
  out += "free";
  out.append(box - 8, '\0');
  return out;
}

// With a bound of 1 MiB, four videos of 0.7 MB with their WAV files: every WAV file is made
// room for once it is written (the model is fetched after the conversion, so the cache is
// measured then), and the cache ends within its bound. An older entry that fits beside the
// first download, but not beside its WAV file too, goes after the conversion.
TEST_F(HandlersTest, TheCacheKeepsItsBoundOnceEachConversionHasEnded) {
  const MediaFixtures& media = media_fixtures();
  constexpr std::uintmax_t bound = 1 << 20;
  const std::filesystem::path cache = work_dir() / "data" / "cache";
  std::filesystem::create_directories(cache);
  const std::filesystem::path older = cache / "message-1003-999999.mp4";
  write_file(older, std::string(340'000, 'x'));
  std::filesystem::last_write_time(older, std::filesystem::file_time_type::clock::now() - 1h);

  HttpServer models;
  const std::string model = read_file(media.model);
  std::mutex measured_mutex;
  std::vector<std::uintmax_t> measured;
  models.on("/models/ggml-base.en.bin", [&](const HttpRequest&) {
    const std::uintmax_t size = folder_size(cache);
    std::lock_guard lock(measured_mutex);
    measured.push_back(size);
    return HttpReply::text(model);
  });
  const std::string video = padded_mp4(read_file(media.video_mp4), 700'000);
  telegram().call([&](fake_dc::FakeTelegram& t) {
    for (std::int64_t id = 920; id < 924; ++id) {
      fake_dc::FakeFile file;
      file.id = id;
      file.mime_type = "video/mp4";
      file.video = true;
      file.content.assign(video.begin(), video.end());
      t.add_file(file);
    }
    return 0;
  });

  auto child = start_running({{"CHAT_IDS", std::to_string(kCarol)},
                              {"SORVANEL_WHISPER_MODEL_URL", models.url("/models/")},
                              {"SORVANEL_WHISPER_MODEL_SHA1", model_pins_setting()},
                              {"SORVANEL_WHISPER_MODEL_DIR", "none"},
                              {"SORVANEL_CACHE_MAX_MB", "1"}});
  ASSERT_FALSE(HasFailure());
  const std::int32_t last = telegram().call([&](fake_dc::FakeTelegram& t) {
    std::int32_t id = 0;
    for (std::int64_t file = 920; file < 924; ++file) {
      id = t.add_message(kAlice, carol, kCarol, "", file);
      t.push_message(kAlice, id);
    }
    return id;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.sent().size() >= 5; }))
      << child->stdout_text();

  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].text, std::string(model_transcript) + "\n");
  }
  {
    std::lock_guard lock(measured_mutex);
    EXPECT_EQ(measured.size(), 4u);
    for (const std::uintmax_t size : measured) EXPECT_LE(size, bound);
  }
  EXPECT_LE(folder_size(cache), bound);
  EXPECT_FALSE(std::filesystem::exists(older));
  const auto newest = cache / ("message-1003-" + std::to_string(last) + ".mp4");
  EXPECT_TRUE(std::filesystem::exists(newest));
  EXPECT_TRUE(std::filesystem::exists(newest.string() + ".wav"));

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

// Voice messages and round videos of other people in a watched chat get their transcripts as
// replies, a sticker nothing; /w on a voice message that is slow to download shows its
// progress, then the answer.
TEST_F(HandlersTest, VoiceAndRoundVideosAreTranscribedAndWShowsProgress) {
  const MediaFixtures& media = media_fixtures();
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  auto file = [](std::int64_t id, const char* mime, const std::filesystem::path& path) {
    fake_dc::FakeFile f;
    f.id = id;
    f.mime_type = mime;
    const std::string bytes = read_file(path);
    f.content.assign(bytes.begin(), bytes.end());
    return f;
  };
  telegram().call([&](fake_dc::FakeTelegram& t) {
    fake_dc::FakeFile voice = file(910, "audio/ogg", media.opus_ogg);
    voice.voice = true;
    fake_dc::FakeFile round = file(911, "video/mp4", media.round_mp4);
    round.video = true;
    round.round = true;
    fake_dc::FakeFile sticker = file(912, "image/webp", media.silent_mp4);
    sticker.sticker_emoji = "🙂";
    for (const auto& f : {voice, round, sticker}) t.add_file(f);
    voice.id = 913;
    t.add_file(voice);
    return 0;
  });

  auto child = start_transcribing(models);
  ASSERT_FALSE(HasFailure());
  const auto posted = telegram().call([&](fake_dc::FakeTelegram& t) {
    std::vector<std::int32_t> ids;
    for (const std::int64_t f : {910, 912, 911}) {
      ids.push_back(t.add_message(kAlice, carol, kCarol, "", f));
      t.push_message(kAlice, ids.back());
    }
    return ids;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.sent().size() >= 3; }))
      << child->stdout_text();
  const std::string transcript = std::string(model_transcript) + "\n";
  auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 3u);
  // As for an MP4: in the chat, as a reply to what the media message replies to (nothing).
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(sent[i].peer, carol);
    EXPECT_EQ(sent[i].text, transcript);
    EXPECT_EQ(sent[i].reply_to, std::nullopt);
  }
  EXPECT_EQ(posted.size(), 3u);

  // The user's /w in a group that is not watched, on a voice message whose file comes slowly.
  const std::int32_t command = telegram().call([&](fake_dc::FakeTelegram& t) {
    t.set_file_answer_delay(7s);
    const std::int32_t voice = t.add_message(kAlice, friends, kCarol, "", 913);
    const std::int32_t m = t.add_message(kAlice, friends, kAlice, "/w", std::nullopt, voice);
    t.push_message(kAlice, m);
    return m;
  });
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return !t.edits().empty() && t.edits().back().text == transcript;
  })) << child->stdout_text();
  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_GE(edits.size(), 2u);
  for (std::size_t i = 0; i + 1 < edits.size(); ++i) {
    EXPECT_EQ(edits[i].peer, friends);
    EXPECT_EQ(edits[i].id, command);
    // A machine still busy with the chat's transcripts may make it wait for its turn first.
    EXPECT_TRUE(edits[i].text.starts_with("Transcribing… ") ||
                edits[i].text.starts_with("Downloading… ") || edits[i].text.starts_with("⏳ "))
        << edits[i].text;
    if (i > 0) {
      EXPECT_NE(edits[i].text, edits[i - 1].text);
    }
  }
  EXPECT_EQ(telegram().call([](fake_dc::FakeTelegram& t) { return t.sent().size(); }), 3u);

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

// Voice messages of silence and of quiet noise: with voice activity detection on, nothing of
// them is recognised, a watched chat gets nothing and /w says that there was no speech. The
// voice activity model comes from a model host that names its SHA-256, as the real one does.
TEST_F(HandlersTest, SilenceAndQuietNoiseGetNoTranscript) {
  const MediaFixtures& media = media_fixtures();
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  const std::string vad_model = read_file(media.vad_model);
  HttpReply vad = HttpReply::text(vad_model);
  vad.headers = {{"X-Linked-Etag", "\"" + whisper::sha256_hex(vad_model) + "\""}};
  models.serve("/vad/ggml-silero-v6.2.0.bin", vad);
  telegram().call([&](fake_dc::FakeTelegram& t) {
    std::int64_t id = 930;
    for (const auto& path : {media.silence_ogg, media.noise_ogg}) {
      fake_dc::FakeFile voice;
      voice.id = id++;
      voice.mime_type = "audio/ogg";
      voice.voice = true;
      const std::string bytes = read_file(path);
      voice.content.assign(bytes.begin(), bytes.end());
      t.add_file(voice);
    }
    return 0;
  });

  auto child = start_running({{"CHAT_IDS", std::to_string(kCarol)},
                              {"SORVANEL_WHISPER_MODEL_URL", models.url("/models/")},
                              {"SORVANEL_WHISPER_MODEL_SHA1", model_pins_setting()},
                              {"SORVANEL_WHISPER_VAD", "on"},
                              {"SORVANEL_WHISPER_VAD_MODEL_URL", models.url("/vad/")}});
  ASSERT_FALSE(HasFailure());
  const auto [silence, noise] = telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t first = t.add_message(kAlice, carol, kCarol, "", 930);
    t.push_message(kAlice, first);
    const std::int32_t second = t.add_message(kAlice, carol, kCarol, "", 931);
    t.push_message(kAlice, second);
    return std::pair{first, second};
  });
  const std::int32_t command = telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t m = t.add_message(kAlice, carol, kAlice, "/w", std::nullopt, silence);
    t.push_message(kAlice, m);
    return m;
  });
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return !t.edits().empty() && t.edits().back().text == "🚫 No speech found";
  })) << child->stdout_text();
  EXPECT_EQ(telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); }).back().id, command);
  // The two lines of the watched chat, in either order.
  auto logged = [&](std::int32_t id) {
    return child->stdout_text().find("No speech in message " + std::to_string(id) + " in Carol(" +
                                     std::to_string(kCarol) + ")") != std::string::npos;
  };
  for (int i = 0; i < 60 && !(logged(silence) && logged(noise)); ++i) {
    child->wait_for_line("No speech in message ", 1s);
  }
  EXPECT_TRUE(logged(silence) && logged(noise)) << child->stdout_text();
  // Only the greeting was sent: nothing was posted in the watched chat.
  EXPECT_EQ(telegram().call([](fake_dc::FakeTelegram& t) { return t.sent().size(); }), 1u);
  const std::string out = child->stdout_text();
  EXPECT_NE(out.find("The model host gives SHA-256 " + whisper::sha256_hex(vad_model) +
                     " for ggml-silero-v6.2.0.bin"),
            std::string::npos)
      << out;
  // Each of the three recognitions found no speech and did not run.
  std::size_t unrecognised = 0;
  for (auto at = out.find("0:00-0:30: no speech, not recognised"); at != std::string::npos;
       at = out.find("0:00-0:30: no speech, not recognised", at + 1)) {
    ++unrecognised;
  }
  EXPECT_EQ(unrecognised, 3u) << out;
  EXPECT_EQ(out.find("🎙️ Transcription: "), std::string::npos) << out;

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
}

// /srt on a video: the command becomes the transcript and the SubRip form, as the program
// printed it, arrives as a document named after the video; /f with a pattern on a voice
// message runs Fabric on what was said.
TEST_F(HandlersTest, SubtitlesAsAFileAndFabricOnWhatWasSaid) {
  const MediaFixtures& media = media_fixtures();
  HttpServer models;
  models.serve("/models/ggml-base.en.bin", HttpReply::text(read_file(media.model)));
  telegram().call([&](fake_dc::FakeTelegram& t) {
    fake_dc::FakeFile video;
    video.id = 920;
    video.mime_type = "video/mp4";
    video.file_name = "Team call.mp4";
    video.video = true;
    const std::string video_bytes = read_file(media.video_mp4);
    video.content.assign(video_bytes.begin(), video_bytes.end());
    t.add_file(video);
    fake_dc::FakeFile voice;
    voice.id = 921;
    voice.mime_type = "audio/ogg";
    voice.voice = true;
    const std::string voice_bytes = read_file(media.opus_ogg);
    voice.content.assign(voice_bytes.begin(), voice_bytes.end());
    t.add_file(voice);
    return 0;
  });
  auto child = start_transcribing(models);
  ASSERT_FALSE(HasFailure());

  const std::int32_t srt_command = telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t video = t.add_message(kAlice, friends, kCarol, "", 920);
    const std::int32_t command =
        t.add_message(kAlice, friends, kAlice, "/srt", std::nullopt, video);
    t.push_message(kAlice, command);
    return command;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !t.documents().empty(); }))
      << child->stdout_text();
  const std::string transcript = std::string(model_transcript) + "\n";
  auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(edits.back().id, srt_command);
  EXPECT_EQ(edits.back().text, transcript);
  const fake_dc::DocumentRecord srt =
      telegram().call([](fake_dc::FakeTelegram& t) { return t.documents().front(); });
  EXPECT_EQ(srt.file_name, "Team call.srt");
  EXPECT_EQ(srt.mime_type, "application/x-subrip");
  EXPECT_EQ(srt.peer, friends);
  EXPECT_EQ(srt.reply_to, srt_command);
  const std::string srt_text(srt.content.begin(), srt.content.end());
  EXPECT_TRUE(srt_text.starts_with("1\n00:00:00,000 --> ")) << srt_text;
  EXPECT_NE(srt_text.find(model_transcript), std::string::npos) << srt_text;

  const std::int32_t fabric_command = telegram().call([&](fake_dc::FakeTelegram& t) {
    const std::int32_t voice = t.add_message(kAlice, friends, kCarol, "", 921);
    const std::int32_t m =
        t.add_message(kAlice, friends, kAlice, "/f -p summarize", std::nullopt, voice);
    t.push_message(kAlice, m);
    return m;
  });
  const std::string summary = "pattern summarize on: " + transcript + "\n";
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return !t.edits().empty() && t.edits().back().id == fabric_command &&
           t.edits().back().text == summary;
  })) << child->stdout_text();

  child->send_signal(SIGINT);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  EXPECT_NE(child->stdout_text().find("📜 SRT: " + srt_text + "\n"), std::string::npos)
      << "the file is not the SubRip form the program printed: " << srt_text;
}

TEST_F(HandlersTest, AnInterruptDuringALongFabricRunEndsTheProgramAtOnce) {
  auto child = start_running();
  arrives({FakeChatKind::user, kCarol}, kAlice, "/f -p slow some text");
  ASSERT_TRUE(child->wait_for_line("Executing fabric command with args: [\"-p\", \"slow\"", 20s))
      << child->stdout_text();
  std::this_thread::sleep_for(300ms);  // the child is running
  child->send_signal(SIGINT);
  const auto status = child->wait(10s);  // far less than the 600 s run
  ASSERT_TRUE(status) << child->stdout_text();
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  EXPECT_NE(child->stdout_text().find("INFO  [sorvanel] Saved our session\n"), std::string::npos);
  EXPECT_TRUE(telegram().call([](fake_dc::FakeTelegram& t) { return t.edits().empty(); }));
}

}  // namespace
}  // namespace sorvanel::testing
