// The program against a fake Telegram that behaves as production does with a real account:
// people and groups the client has never seen writing first (short updates without their
// users and chats), channel posts, a data centre that forgot the session's key, and a burst of
// everyday updates while a long command runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "mtproto/storage/session_file.hpp"
#include "support/http_server.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;
using fake_dc::FakeChatKind;
using fake_dc::FakePeer;

constexpr std::int64_t kDave = 2001;    // no dialog with Alice at start-up
constexpr std::int64_t kErin = 2002;    // likewise
constexpr std::int64_t kDiary = 3001;   // Alice's own broadcast channel
constexpr std::int64_t kClub = 3002;    // a supergroup Alice is in
constexpr std::int64_t kNewGroup = 51;  // a basic group Alice joins after the start

class RealAccountsTest : public SorvanelTest {
 protected:
  RealAccountsTest() {
    oembed_.on("/oembed", [](const HttpRequest& request) {
      if (request.query == "url=https://youtu.be/real") return HttpReply::json("{}");
      return HttpReply::text("Not Found", 404);
    });
    telegram().call([](fake_dc::FakeTelegram& t) {
      t.add_user({kDave, 0, "Dave", "", std::nullopt, "+400", 2, std::nullopt, std::nullopt});
      t.add_user({kErin, 0, "Erin", "", std::nullopt, "+500", 2, std::nullopt, std::nullopt});
      t.add_group({kNewGroup, 0, "New group", false, false});
      t.add_group({kDiary, 0, "Diary", true, false});
      t.add_group({kClub, 0, "Club", true, true});
      t.add_message(kAlice, {FakeChatKind::channel, kDiary}, kAlice, "first post");
      t.add_message(kAlice, {FakeChatKind::channel, kClub}, kCarol, "welcome");
      return 0;
    });
  }

  // Starts the program and waits until its update loop runs.
  std::unique_ptr<ChildProcess> start_running(std::map<std::string, std::string> extra = {}) {
    auto env = credentials_env();
    env["SORVANEL_OEMBED_URL"] = oembed_.url("/oembed?url=");
    for (const auto& [k, v] : extra) env[k] = v;
    auto child = start(env);
    EXPECT_TRUE(child->wait_for_line("1234567890123 - News", 30s)) << child->stdout_text();
    return child;
  }

  // A message written into `peer` by `from`, pushed as production pushes it: the short form
  // for private chats and basic groups, the full one for channels.
  std::int32_t arrives(FakePeer peer, std::int64_t from, const std::string& text) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, peer, from, text);
      t.push_short_message(kAlice, id);
      return id;
    });
  }

  // Waits until `done` holds for the fake's records, at most `limit`.
  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done,
                  std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::vector<fake_dc::EditRecord> edits() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  }
  std::vector<fake_dc::SentRecord> sent() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  }

  void interrupt(ChildProcess& child) {
    child.send_signal(SIGINT);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << child.stderr_text();
  }

  HttpServer oembed_;
};

mtproto::storage::SessionData load_session(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  return mtproto::storage::load_from_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(RealAccountsTest, ChatsOpenedAfterTheStartAreServed) {
  // Erin's chat is watched before she ever writes.
  auto child = start_running({{"CHAT_IDS", std::to_string(kErin)}});
  const FakePeer dave{FakeChatKind::user, kDave};
  const FakePeer erin{FakeChatKind::user, kErin};
  const FakePeer group{FakeChatKind::group, kNewGroup};

  const std::int32_t help = arrives(dave, kAlice, "/help");  // the user opens a new chat
  arrives(erin, kErin, "https://youtu.be/real");             // a stranger writes first
  arrives(group, kCarol, "hi, new group here");
  const std::int32_t list = arrives(group, kAlice, "/l");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) {
    return t.edits().size() >= 2 && t.sent().size() >= 2;
  })) << child->stdout_text();

  const auto e = edits();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].peer, dave);
  EXPECT_EQ(e[0].id, help);
  EXPECT_TRUE(e[0].text.starts_with("Getting started:\n"));
  EXPECT_EQ(e[1].peer, group);
  EXPECT_EQ(e[1].id, list);
  EXPECT_EQ(e[1].text, "extract_wisdom\nsummarize\n");
  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);  // the greeting, then Fabric's answer to Erin
  EXPECT_EQ(s[1].peer, erin);
  EXPECT_EQ(s[1].text, "WISDOM of https://youtu.be/real\n");
  interrupt(*child);
  EXPECT_EQ(child->stdout_text().find("has not been seen"), std::string::npos);
}

TEST_F(RealAccountsTest, ChannelPostsAreNeverCommands) {
  auto child = start_running({{"CHAT_IDS", std::to_string(kDiary)}});
  const FakePeer diary{FakeChatKind::channel, kDiary};
  const FakePeer club{FakeChatKind::channel, kClub};
  // The user's own posts in the channel they run: `out` set, the channel speaks.
  arrives(diary, kAlice, "start of the week: three notes");
  arrives(diary, kAlice, "/help");
  // In a supergroup the account's own message is a command.
  const std::int32_t in_club = arrives(club, kAlice, "/chatAdd");
  const std::int32_t last = arrives({FakeChatKind::user, kCarol}, kAlice, "/chatAdd");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.edits().size() >= 2; }))
      << child->stdout_text();
  std::this_thread::sleep_for(200ms);
  const auto e = edits();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].peer, club);
  EXPECT_EQ(e[0].id, in_club);
  EXPECT_EQ(e[0].text, "Usage: /chatAdd <id>");
  EXPECT_EQ(e[1].id, last);
  EXPECT_EQ(sent().size(), 1u);  // the greeting only
  interrupt(*child);
}

TEST_F(RealAccountsTest, AReplyIntoAnotherChatIsNoReply) {
  // No model is ever fetched: a transcription would answer with its error text.
  auto child = start_running({{"SORVANEL_WHISPER_MODEL_URL", oembed_.url("/models/")}});
  const std::int32_t id = telegram().call([&](fake_dc::FakeTelegram& t) {
    fake_dc::FakeFile file;
    file.id = 901;
    file.mime_type = "video/mp4";
    file.file_name = "talk.mp4";
    file.video = true;
    file.content = {1, 2, 3, 4};
    t.add_file(file);
    const std::int32_t video = t.add_message(kAlice, friends, kCarol, "", file.id);
    // The user quotes the group's video into Carol's chat and asks for a transcript there.
    const std::int32_t m = t.add_message(kAlice, carol, kAlice, "/w");
    t.reply_across_chats(kAlice, m, friends, video);
    t.push_short_message(kAlice, m);
    return m;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !t.edits().empty(); }))
      << child->stdout_text();
  const auto e = edits();
  EXPECT_EQ(e[0].id, id);
  EXPECT_EQ(e[0].text, "Message has no audio");
  interrupt(*child);
}

TEST_F(RealAccountsTest, AForgottenKeyLeadsToTheSignInDialogue) {
  // The saved session's key is one data centre 2 has lost.
  telegram().write_signed_in_session(session_file(), kAlice);
  const auto before = load_session(session_file());
  telegram().call([](fake_dc::FakeTelegram& t) {
    t.forget_keys(2);
    return 0;
  });
  auto child = start(credentials_env(), "+100\n12345\n");
  interrupt_and_expect_clean_exit(*child);
  const std::string out = child->stdout_text();
  EXPECT_NE(out.find("Signing in...\nEnter your phone number (international format): "
                     "Enter the code you received: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO  [sorvanel::telegram_client] Signed in!"), std::string::npos) << out;
  EXPECT_NE(out.find("no longer knows our authorization key"), std::string::npos) << out;
  const auto after = load_session(session_file());
  std::size_t entries = 0;
  for (const auto& dc : after.dcs) {
    if (dc.id != 2) continue;
    ++entries;
    EXPECT_NE(dc.auth_key, before.dcs.front().auth_key);
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(RealAccountsTest, NothingIsLostWhileALongCommandRuns) {
  auto child = start_running();
  const std::int32_t slow = arrives(carol, kAlice, "/f -p pause some text");
  ASSERT_TRUE(child->wait_for_line("Executing fabric command with args: [\"-p\", \"pause\"", 20s))
      << child->stdout_text();
  // Ten seconds of Fabric; meanwhile 500 updates of every kind, three commands among them.
  const std::vector<std::pair<int, std::string>> commands = {
      {60, "/chatAdd"}, {250, "/help"}, {480, "/chatAdd 50"}};
  std::vector<std::int32_t> command_ids;
  telegram().call([&](fake_dc::FakeTelegram& t) {
    std::size_t next = 0;
    for (int i = 0; i < 500; ++i) {
      if (next < commands.size() && commands[next].first == i) {
        const std::int32_t id = t.add_message(kAlice, carol, kAlice, commands[next].second);
        t.push_short_message(kAlice, id);
        command_ids.push_back(id);
        ++next;
      } else {
        // Every other one a stranger's message in a chat of its own (kind 4 of five), so the
        // queue of 100 overflows long before the run ends.
        t.push_background_update(kAlice, i % 2 == 0 ? i * 5 + 4 : i);
      }
    }
    return 0;
  });
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.edits().size() >= 4; }, 60s))
      << child->stdout_text();
  std::this_thread::sleep_for(300ms);
  // The quick commands are answered while the long one runs, in their order; the long one
  // last.
  const auto e = edits();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].id, command_ids[0]);
  EXPECT_EQ(e[0].text, "Usage: /chatAdd <id>");
  EXPECT_EQ(e[1].id, command_ids[1]);
  EXPECT_TRUE(e[1].text.starts_with("Getting started:\n"));
  EXPECT_EQ(e[2].id, command_ids[2]);
  EXPECT_EQ(e[2].text, "Enabled AI on 50");
  EXPECT_EQ(e[3].id, slow);
  EXPECT_EQ(e[3].text, "pattern pause on: some text\n");
  const std::string out = child->stdout_text();
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  interrupt(*child);
}

}  // namespace
}  // namespace sorvanel::testing
