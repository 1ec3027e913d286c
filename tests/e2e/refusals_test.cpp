// Chats that refuse an answer, with the real binary against the fake Telegram: a watched
// channel where the account may not post, and a command deleted before its answer could be
// edited in. Each refusal is logged and costs that one answer; every other chat is still
// served and the program runs on until it is interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "support/http_server.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;
using fake_dc::FakeChatKind;

constexpr std::int64_t kNews = 1234567890123;  // a broadcast channel among Alice's dialogs
const fake_dc::FakePeer news{FakeChatKind::channel, kNews};

class Refusals : public SorvanelTest {
 protected:
  Refusals() {
    oembed_.on("/oembed", [](const HttpRequest& request) {
      if (request.query == "url=https://youtu.be/real") return HttpReply::json("{}");
      return HttpReply::text("Not Found", 404);
    });
  }

  // Starts the program with these settings and waits until its update loop runs.
  std::unique_ptr<ChildProcess> start_running(std::map<std::string, std::string> env) {
    for (const auto& [k, v] : credentials_env()) env[k] = v;
    env["SORVANEL_OEMBED_URL"] = oembed_.url("/oembed?url=");
    auto child = start(env);
    EXPECT_TRUE(child->wait_for_line("1234567890123 - News", 30s)) << child->stdout_text();
    return child;
  }

  // A message written into `peer` by `from` (0: the channel itself), pushed to the program.
  std::int32_t arrives(fake_dc::FakePeer peer, std::int64_t from, const std::string& text) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, peer, from, text);
      t.push_message(kAlice, id);
      return id;
    });
  }

  // Waits until `done` holds for the fake's records, at most 20 s.
  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done) {
    for (int i = 0; i < 400; ++i) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static void expect_clean_end_after_interrupt(ChildProcess& child) {
    child.send_signal(SIGINT);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(0)) << child.stderr_text();
    EXPECT_EQ(child.stdout_text().find("Error during update handling"), std::string::npos)
        << child.stdout_text();
  }

  HttpServer oembed_;
};

TEST_F(Refusals, AWatchedChannelThatRefusesDoesNotStopTheOtherChats) {
  telegram().call([](fake_dc::FakeTelegram& t) {
    t.set_rights(kAlice, news, {.admin = false});  // Alice only reads the channel
    return 0;
  });
  auto child = start_running({{"CHAT_IDS", "1234567890123,50"}});

  const std::int32_t post = arrives(news, 0, "https://youtu.be/real");
  const auto refused = child->wait_for_line("No answer to message", 20s);
  ASSERT_TRUE(refused) << child->stdout_text();
  EXPECT_TRUE(refused->ends_with(
      " ERROR [sorvanel::handlers::update_handler] No answer to message " + std::to_string(post) +
      " in News(1234567890123): Telegram refused the message: "
      "CHAT_WRITE_FORBIDDEN (code 403)"))
      << *refused;

  arrives(friends, kCarol, "https://youtu.be/real");
  arrives(carol, kAlice, "/help");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) {
    return t.sent().size() >= 2 && !t.edits().empty();
  })) << child->stdout_text();
  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 2u);  // the greeting, then the group's answer; nothing in the channel
  EXPECT_EQ(sent[1].peer, friends);
  EXPECT_EQ(sent[1].text, "WISDOM of https://youtu.be/real\n");
  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_TRUE(edits[0].text.starts_with("Getting started:\n"));

  expect_clean_end_after_interrupt(*child);
}

// The command is deleted while its Fabric run goes on; the edit into the answer is refused.
// The run is cut off at the time limit, which is a failed run, not an answer.
TEST_F(Refusals, ACommandWhoseEditIsRefusedCostsOnlyThatAnswer) {
  auto child = start_running({{"SORVANEL_FABRIC_TIMEOUT", "2"}});

  const std::int32_t deleted = arrives(carol, kAlice, "/f -p slow some text");
  ASSERT_TRUE(child->wait_for_line("Executing fabric command with args: [\"-p\", \"slow\"", 20s))
      << child->stdout_text();
  telegram().call([&](fake_dc::FakeTelegram& t) {
    t.delete_message(kAlice, deleted);
    return 0;
  });
  const std::string id = std::to_string(deleted);
  const auto refused = child->wait_for_line("No answer to message", 20s);
  ASSERT_TRUE(refused) << child->stdout_text();
  EXPECT_TRUE(refused->ends_with("No answer to message " + id +
                                 " in Carol(1003): Telegram refused the edit of message " + id +
                                 ": MESSAGE_ID_INVALID (code 400)"))
      << *refused;

  const std::int32_t other = arrives(carol, kAlice, "/f -p slow other text");
  const std::int32_t help = arrives(carol, kAlice, "/help");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return t.edits().size() >= 2; }))
      << child->stdout_text();
  // "/help" does not wait for the slow run: it is answered first.
  const auto edits = telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].id, help);
  EXPECT_TRUE(edits[0].text.starts_with("Getting started:\n"));
  EXPECT_EQ(edits[1].id, other);
  EXPECT_EQ(edits[1].text, "Fabric failed Fabric command stopped after the time limit of 2 s");

  expect_clean_end_after_interrupt(*child);
}

}  // namespace
}  // namespace sorvanel::testing
