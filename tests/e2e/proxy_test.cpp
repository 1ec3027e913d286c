// The program behind a real SOCKS5 proxy (Debian's dante, asking for a user name and
// password): the first sign-in, commands, media from another data centre and the model
// download all go through it and nothing goes direct; the proxy's outage and a refused
// password are ridden out; failures at start-up name the proxy. Never the password.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "e2e/socks_proxy.hpp"
#include "e2e/sorvanel_fixture.hpp"
#include "mtproto/storage/session_file.hpp"
#include "support/http_server.hpp"
#include "whisper/fixtures.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;

// Blanks, "@", ":" and "%" must survive the URL's percent-encoding both ways.
const std::string kPassword = "p@ss w:rd%";
const std::string kEncodedPassword = "p%40ss%20w%3Ard%25";

class ProxyTest : public SorvanelTest {
 protected:
  void SetUp() override {
    if (auto why = DanteProxy::unavailable()) GTEST_SKIP() << *why;
    proxy_.emplace(kPassword);
  }

  std::map<std::string, std::string> proxied_env(const std::string& password = kPassword) {
    auto env = credentials_env();
    env["SORVANEL_TELEGRAM_PROXY"] = proxy_->url(password);
    return env;
  }

  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done,
                  std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Where the connections each data centre accepted came from.
  std::map<int, std::set<std::string>> peers() {
    return telegram().call([](fake_dc::FakeTelegram& t) {
      std::map<int, std::set<std::string>> out;
      for (int id = 1; id <= t.dc_count(); ++id) out[id] = t.dc(id).records().peer_addresses;
      return out;
    });
  }

  // The password is in no output, as written or as encoded.
  void expect_no_password(const ChildProcess& child) {
    for (const std::string& form : {kPassword, kEncodedPassword}) {
      EXPECT_EQ(child.stdout_text().find(form), std::string::npos) << form;
      EXPECT_EQ(child.stderr_text().find(form), std::string::npos) << form;
    }
  }

  std::optional<DanteProxy> proxy_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return {text.begin(), text.end()};
}

bool answered_with_help(fake_dc::FakeTelegram& t, std::int32_t id) {
  for (const auto& edit : t.edits()) {
    if (edit.id == id && edit.text.starts_with("Getting started:\n")) return true;
  }
  return false;
}

TEST_F(ProxyTest, SignInCommandsMediaAndModelsGoThroughTheProxyAndNothingElse) {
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
    return t.add_message(kBob, carol, kCarol, "listen to this");
  });

  // Bob signs in for the first time: data centre 2 sends him home to 1, with his password.
  signed_in_session = false;
  auto env = proxied_env();
  env["CHAT_IDS"] = std::to_string(kCarol);
  env["SORVANEL_WHISPER_MODEL_URL"] = models.url("/models/");
  env["SORVANEL_WHISPER_MODEL_SHA1"] = model_pins_setting();
  // HTTP follows libcurl's own proxy variables.
  env["ALL_PROXY"] = proxy_->url(kPassword, "socks5h");
  auto child = start(env, "+200\n12345\nsecret\n");
  ASSERT_TRUE(child->wait_for_line(
      "INFO  [sorvanel::telegram_client] Every connection to Telegram goes through the proxy " +
      proxy_->shown()))
      << child->stdout_text() << child->stderr_text();
  ASSERT_TRUE(child->wait_for_line("Signed in!", 30s)) << child->stdout_text();
  ASSERT_TRUE(child->wait_until_catching(SIGINT, 30s)) << child->stdout_text();

  // Every socket of the program leads to the proxy.
  const std::vector<TcpSocket> sockets = tcp_sockets_of(child->pid());
  EXPECT_FALSE(sockets.empty());
  for (const TcpSocket& socket : sockets) {
    EXPECT_EQ(socket.remote, "127.0.0.1:" + std::to_string(proxy_->port()))
        << socket.local << " state " << socket.state;
  }

  const std::int32_t help = telegram().call([](fake_dc::FakeTelegram& t) {
    const std::int32_t id = t.add_message(kBob, carol, kBob, "/help");
    t.push_message(kBob, id);
    return id;
  });
  EXPECT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return answered_with_help(t, help); }))
      << child->stdout_text();
  telegram().call([&](fake_dc::FakeTelegram& t) {
    t.push_message(kBob, t.add_message(kBob, carol, kCarol, "", 900, earlier));
    return 0;
  });
  const std::string transcript = std::string(model_transcript) + "\n";
  EXPECT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    for (const auto& sent : t.sent()) {
      if (sent.text == transcript && sent.reply_to == earlier) return true;
    }
    return false;
  })) << child->stdout_text();
  child->send_signal(SIGINT);
  const auto status = child->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();

  // The data centres (the first one, home, and the file's) saw connections from the proxy
  // only, and so did the model repository.
  const auto seen = peers();
  for (const int dc : {1, 2, 3}) {
    EXPECT_EQ(seen.at(dc), (std::set<std::string>{DanteProxy::outgoing_address})) << dc;
  }
  // The session keeps the data centres' own addresses, not the proxy's.
  const auto saved = mtproto::storage::load_from_bytes(read_bytes(session_file()));
  ASSERT_FALSE(saved.dcs.empty());
  for (const auto& entry : saved.dcs) {
    const std::uint16_t port =
        telegram().call([&](fake_dc::FakeTelegram& t) { return t.dc(entry.id).port(); });
    EXPECT_EQ(entry.port, port) << entry.id;
    EXPECT_EQ(entry.ipv4, (std::array<std::uint8_t, 4>{127, 0, 0, 1})) << entry.id;
  }
  const auto requests = models.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].peer, DanteProxy::outgoing_address);
  expect_no_password(*child);
}

TEST_F(ProxyTest, AProxyOutageAndARefusedPasswordAreRiddenOut) {
  auto child = start(proxied_env());
  ASSERT_TRUE(child->wait_until_catching(SIGINT, 30s))
      << child->stdout_text() << child->stderr_text();

  // The proxy stops: the attempts are Warn lines naming it (the first may still meet it
  // shutting down).
  proxy_->stop();
  const auto warned = child->wait_for_line(
      "failed: cannot connect to the proxy " + proxy_->shown() + ": Connection refused", 30s);
  ASSERT_TRUE(warned) << child->stdout_text();
  EXPECT_TRUE(warned->find(" WARN  [mtproto::client] Reconnection attempt ") != std::string::npos)
      << *warned;
  const std::int32_t help = telegram().call([](fake_dc::FakeTelegram& t) {
    const std::int32_t id = t.add_message(kAlice, carol, kAlice, "/help");
    t.push_message(kAlice, id);
    return id;
  });

  // It comes back with another password for the account: an Error line says so.
  proxy_->set_password("changed meanwhile");
  proxy_->start();
  const auto refused = child->wait_for_line("ERROR [mtproto::client] Reconnection attempt", 30s);
  ASSERT_TRUE(refused) << child->stdout_text();
  EXPECT_NE(refused->find("to data centre 2 failed: the proxy " + proxy_->shown() +
                          " refused the user name and password"),
            std::string::npos)
      << *refused;

  // Mended: the link is back and the command written meanwhile gets its answer.
  proxy_->set_password(kPassword);
  ASSERT_TRUE(child->wait_for_line("INFO  [mtproto::client] Reconnected to data centre 2", 90s))
      << child->stdout_text();
  EXPECT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return answered_with_help(t, help); }))
      << child->stdout_text();
  child->send_signal(SIGINT);
  const auto status = child->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(0)) << child->stderr_text();
  EXPECT_EQ(peers().at(2), (std::set<std::string>{DanteProxy::outgoing_address}));
  expect_no_password(*child);
}

TEST_F(ProxyTest, AtStartUpARefusalOrAnAbsentProxyStopsWithItsNameAndNothingGoesDirect) {
  auto wrong = start(proxied_env("not the password"));
  auto status = wrong->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1));
  EXPECT_NE(wrong->stderr_text().find("Error: the proxy " + proxy_->shown() +
                                      " refused the user name and password"),
            std::string::npos)
      << wrong->stderr_text();
  EXPECT_EQ(wrong->stderr_text().find("not the password"), std::string::npos);

  proxy_->stop();
  auto absent = start(proxied_env());
  status = absent->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited_with(1));
  EXPECT_NE(absent->stderr_text().find("Error: cannot connect to the proxy " + proxy_->shown() +
                                       ": Connection refused"),
            std::string::npos)
      << absent->stderr_text();
  expect_no_password(*absent);

  for (const auto& [dc, seen] : peers()) EXPECT_TRUE(seen.empty()) << dc;
}

}  // namespace
}  // namespace sorvanel::testing
