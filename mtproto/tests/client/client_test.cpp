// The client against the fake Telegram: sign-in (code, password, another home DC), dialogs
// over several pages, updates with a gap, messages, downloads from another DC with an expired
// file reference, flood waits, transport error -404 (forged, or a key really forgotten), dropped
// connections and giving up.
#include "mtproto/client/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "mtproto/client/download.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/sender/error.hpp"
#include "mtproto/tests/fake_dc/fake_telegram.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace {

namespace asio = boost::asio;
namespace api = mtproto::tl::api;
using namespace mtproto::client;
using namespace std::chrono_literals;
using fake_dc::FakeChatKind;

constexpr std::int64_t kAlice = 1001;  // no password, home DC 2
constexpr std::int64_t kBob = 1002;    // password, home DC 1
constexpr std::int64_t kCarol = 1003;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : telegram_(io_.get_executor()) {
    telegram_.add_user({kAlice, 0, "Alice", "", "alice", "+100", 2, std::nullopt, std::nullopt});
    telegram_.add_user({kBob, 0, "Bob", "", std::nullopt, "+200", 1, "secret", std::nullopt});
    telegram_.add_user({kCarol, 0, "Carol", "", "carol", "+300", 2, std::nullopt, std::nullopt});
    telegram_.start();
    session_ = std::make_shared<mtproto::storage::Session>();
  }
  ~ClientTest() override {
    telegram_.stop();
    io_.restart();
    io_.run_for(300ms);
  }

  ClientConfig config() {
    ClientConfig c = telegram_.client_config();
    c.session = session_;
    c.log = [this](LogLevel level, const std::string& text) { logs_.push_back({level, text}); };
    return c;
  }

  // Runs `body` on the test's io_context with a time limit; rethrows what it threw.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 20s) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      done = true;
      error = e;
      io_.stop();
    });
    io_.restart();
    io_.run_for(limit);
    ASSERT_TRUE(done) << "the test body did not finish in time";
    if (error) std::rethrow_exception(error);
  }

  // A signed-in client for `phone`, answering the password question when asked.
  asio::awaitable<Client> signed_in(std::string phone, std::string password = "") {
    Client client = co_await signed_in(config(), std::move(phone), std::move(password));
    co_return client;
  }
  // The same with a configuration of the test's own.
  asio::awaitable<Client> signed_in(ClientConfig c, std::string phone, std::string password = "") {
    Client client = co_await Client::connect(std::move(c));
    const bool authorized = co_await client.is_authorized();
    if (!authorized) {
      LoginToken token = co_await client.request_login_code(phone);
      SignInResult result = co_await client.sign_in(token, "12345");
      if (auto* needed = std::get_if<PasswordRequired>(&result)) {
        co_await client.check_password(needed->token, password);
      }
    }
    co_return client;
  }

  bool logged(LogLevel level, const std::string& needle) const {
    for (const auto& [l, text] : logs_) {
      if (l == level && text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  asio::io_context io_;
  fake_dc::FakeTelegram telegram_;
  std::shared_ptr<mtproto::storage::Session> session_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
};

TEST_F(ClientTest, SignInWithCodePasswordAndAnotherHomeDc) {
  struct Case {
    std::string phone;
    std::string password;
    std::int64_t user;
    int home_dc;
    bool asks_password;
  };
  const Case cases[] = {
      {"+100", "", kAlice, 2, false},
      {"+200", "secret", kBob, 1, true},  // PHONE_MIGRATE_1, then two-step verification
  };
  for (const Case& c : cases) {
    session_ = std::make_shared<mtproto::storage::Session>();
    run([&]() -> asio::awaitable<void> {
      Client client = co_await Client::connect(config());
      const bool before = co_await client.is_authorized();
      EXPECT_FALSE(before);
      LoginToken token = co_await client.request_login_code(c.phone);
      SignInResult result = co_await client.sign_in(token, "12345");
      EXPECT_EQ(std::holds_alternative<PasswordRequired>(result), c.asks_password);
      if (auto* needed = std::get_if<PasswordRequired>(&result)) {
        EXPECT_FALSE(needed->token.hint);
        co_await client.check_password(needed->token, c.password);
      }
      const bool after = co_await client.is_authorized();
      EXPECT_TRUE(after);
      const Chat me = co_await client.get_me();
      EXPECT_EQ(me.id, c.user);
    });
    const mtproto::storage::SessionData data = session_->snapshot();
    ASSERT_TRUE(data.user);
    EXPECT_EQ(data.user->user_id, c.user);
    EXPECT_EQ(data.user->dc_id, c.home_dc);
    EXPECT_FALSE(data.user->bot);
    EXPECT_TRUE(session_->auth_key(c.home_dc));

    // A second client on the same session is signed in at once, with the same key.
    const std::size_t keys = data.dcs.size();
    run([&]() -> asio::awaitable<void> {
      Client again = co_await Client::connect(config());
      const bool again_signed_in = co_await again.is_authorized();
      EXPECT_TRUE(again_signed_in);
    });
    EXPECT_EQ(session_->snapshot().dcs.size(), keys);
  }
}

TEST_F(ClientTest, WrongCodeWrongPasswordAndUnknownNumber) {
  run([&]() -> asio::awaitable<void> {
    Client client = co_await Client::connect(config());
    LoginToken token = co_await client.request_login_code("+100");
    try {
      co_await client.sign_in(token, "99999");
      ADD_FAILURE() << "a wrong code signed in";
    } catch (const mtproto::sender::RpcError& e) {
      EXPECT_EQ(e.message, "PHONE_CODE_INVALID");
    }
    token = co_await client.request_login_code("+999");
    try {
      co_await client.sign_in(token, "12345");
      ADD_FAILURE() << "an unknown number signed in";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientErrorKind::sign_up_required);
    }
  });
  session_ = std::make_shared<mtproto::storage::Session>();
  run([&]() -> asio::awaitable<void> {
    Client client = co_await Client::connect(config());
    LoginToken token = co_await client.request_login_code("+200");
    SignInResult result = co_await client.sign_in(token, "12345");
    auto* needed = std::get_if<PasswordRequired>(&result);
    EXPECT_NE(needed, nullptr);
    if (needed == nullptr) co_return;
    try {
      co_await client.check_password(needed->token, "wrong");
      ADD_FAILURE() << "a wrong password signed in";
    } catch (const mtproto::sender::RpcError& e) {
      EXPECT_EQ(e.message, "PASSWORD_HASH_INVALID");
    }
    const bool signed_in_after = co_await client.is_authorized();
    EXPECT_FALSE(signed_in_after);
    // The next try takes a fresh exchange, and the right password then signs in.
    const PasswordToken fresh = co_await client.password_token();
    EXPECT_NE(fresh.srp.srp_id, needed->token.srp.srp_id);
    EXPECT_EQ(fresh.hint, needed->token.hint);
    co_await client.check_password(fresh, "secret");
    const bool signed_in_at_last = co_await client.is_authorized();
    EXPECT_TRUE(signed_in_at_last);
  });
}

TEST_F(ClientTest, DialogsOverThreePagesWithTheTotal) {
  telegram_.add_group({50, 0, "Basic group", false, false});
  telegram_.add_group({60, 0, "Supergroup", true, true});
  telegram_.add_group({70, 0, "Channel", true, false});
  telegram_.add_message(kAlice, {FakeChatKind::group, 50}, kCarol, "g");
  telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kCarol, "s");
  telegram_.add_message(kAlice, {FakeChatKind::channel, 70}, 0, "c");
  for (int i = 0; i < 247; ++i) {
    const std::int64_t id = 5000 + i;
    telegram_.add_user({id, 0, "User" + std::to_string(i), "", std::nullopt, "", 2, {}, {}});
    telegram_.add_message(kAlice, {FakeChatKind::user, id}, id, "hello");
  }
  telegram_.add_message(kAlice, {FakeChatKind::user, kAlice}, kAlice, "note to self");
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    const int pages_before = telegram_.dialog_pages();
    DialogIterator counting = client.iter_dialogs();
    const std::size_t total = co_await counting.total();
    EXPECT_EQ(total, 251u);

    DialogIterator dialogs = client.iter_dialogs();
    std::vector<Chat> chats;
    for (;;) {  // GCC 12: no co_await in a loop condition
      std::optional<Dialog> d = co_await dialogs.next();
      if (!d) break;
      chats.push_back(d->chat);
    }
    EXPECT_EQ(chats.size(), 251u);
    EXPECT_EQ(telegram_.dialog_pages() - pages_before, 1 + 3);
    // Newest first, every one once, with kinds and names.
    EXPECT_EQ(chats.front().id, kAlice);
    EXPECT_TRUE(chats.front().self);
    EXPECT_EQ(chats[1].name, "User246");
    EXPECT_EQ(chats.back().kind, ChatKind::group);
    EXPECT_EQ(chats.back().name, "Basic group");
    EXPECT_EQ(chats[chats.size() - 2].kind, ChatKind::channel);
    EXPECT_TRUE(chats[chats.size() - 2].megagroup);
    std::set<std::int64_t> ids;
    for (const Chat& c : chats) ids.insert(c.id);
    EXPECT_EQ(ids.size(), 251u);
  });
}

TEST_F(ClientTest, UpdatesArriveOnceAcrossAGap) {
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "before the start");
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    co_await client.get_me();
    co_await client.iter_dialogs().total();  // learns Carol

    const std::int32_t first =
        telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "one");
    telegram_.push_message(kAlice, first);
    Update u = co_await client.next_update();
    EXPECT_EQ(u.message.text, "one");
    EXPECT_EQ(u.message.chat.id, kCarol);
    EXPECT_EQ(u.message.chat.name, "Carol");
    EXPECT_FALSE(u.message.outgoing);
    EXPECT_EQ(u.message.sender->id, kCarol);

    // "two" is never pushed: "three" reveals the gap and the difference brings both.
    telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "two");
    const std::int32_t third =
        telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "three");
    telegram_.push_message(kAlice, third);
    const int differences = telegram_.differences();
    Update two = co_await client.next_update();
    Update three = co_await client.next_update();
    EXPECT_EQ(two.message.text, "two");
    EXPECT_EQ(three.message.text, "three");
    EXPECT_EQ(telegram_.differences(), differences + 1);

    // Our own messages and edits move the counters without coming back as updates.
    Message sent = co_await client.send_message(u.message.chat, "answer", u.message.id);
    EXPECT_TRUE(sent.outgoing);
    co_await client.edit_message(u.message.chat, sent.id, "edited answer");
    const std::int32_t fourth =
        telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "four");
    telegram_.push_message(kAlice, fourth);
    Update next = co_await client.next_update();
    EXPECT_EQ(next.message.text, "four");
    EXPECT_EQ(telegram_.differences(), differences + 1);
    for (const Update* taken : {&u, &two, &three, &next}) {
      EXPECT_TRUE(taken->ticket);
      if (taken->ticket) client.update_finished(*taken->ticket);
    }
    EXPECT_EQ(client.session()->update_state()->pts, telegram_.pts_of(kAlice));

    // Two in hand, the second finished first: a save stays before the first until it is
    // finished too.
    const std::int32_t before_five = telegram_.pts_of(kAlice);
    telegram_.push_message(
        kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "five"));
    telegram_.push_message(
        kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "six"));
    Update five = co_await client.next_update();
    Update six = co_await client.next_update();
    EXPECT_EQ(six.message.text, "six");
    EXPECT_EQ(client.session()->update_state()->pts, before_five);
    client.update_finished(*six.ticket);
    EXPECT_EQ(client.session()->update_state()->pts, before_five);
    client.update_finished(*five.ticket);
    EXPECT_EQ(client.session()->update_state()->pts, telegram_.pts_of(kAlice));
    EXPECT_EQ(telegram_.pts_of(kAlice), before_five + 2);
  });
  ASSERT_EQ(telegram_.sent().size(), 1u);
  EXPECT_EQ(telegram_.sent()[0].text, "answer");
  EXPECT_EQ(telegram_.sent()[0].reply_to, 2);
  ASSERT_EQ(telegram_.edits().size(), 1u);
  EXPECT_EQ(telegram_.edits()[0].text, "edited answer");
}

TEST_F(ClientTest, RepliedToMessageInChatsAndChannels) {
  telegram_.add_group({60, 0, "Supergroup", true, true});
  const std::int32_t video =
      telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kCarol, "the video");
  const std::int32_t command =
      telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kAlice, "/w", {}, video);
  const std::int32_t original =
      telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "question");
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kAlice, "reply", {}, original);
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    DialogIterator dialogs = client.iter_dialogs();
    std::vector<Dialog> all;
    for (;;) {  // GCC 12: no co_await in a loop condition
      std::optional<Dialog> d = co_await dialogs.next();
      if (!d) break;
      all.push_back(std::move(*d));
    }
    EXPECT_EQ(all.size(), 2u);
    for (const Dialog& d : all) {
      EXPECT_TRUE(d.last_message);
      if (!d.last_message) continue;
      std::optional<Message> replied = co_await client.get_reply_to_message(*d.last_message);
      EXPECT_TRUE(replied);
      if (!replied) continue;
      EXPECT_EQ(replied->text, d.chat.kind == ChatKind::channel ? "the video" : "question");
      EXPECT_EQ(d.last_message->id, d.chat.kind == ChatKind::channel ? command : 4);
    }
    Message not_a_reply = *all.front().last_message;
    not_a_reply.reply_to_id.reset();
    const std::optional<Message> none = co_await client.get_reply_to_message(not_a_reply);
    EXPECT_FALSE(none);
    // A message by its id, in a channel and in a private chat; an id that was never sent.
    for (const Dialog& d : all) {
      const std::int32_t id = d.chat.kind == ChatKind::channel ? video : original;
      const std::optional<Message> found = co_await client.get_message(d.chat, id);
      EXPECT_TRUE(found && found->id == id && found->chat.id == d.chat.id);
      const std::optional<Message> missing = co_await client.get_message(d.chat, 9999);
      EXPECT_FALSE(missing);
    }
  });
}

TEST_F(ClientTest, DownloadFromAnotherDcWithAnExpiredReference) {
  fake_dc::FakeFile file;
  file.id = 777;
  file.dc = 3;
  file.mime_type = "video/mp4";
  file.file_name = "clip.mp4";
  file.video = true;
  file.content = mtproto::crypto::random_bytes(1'300'000);  // three parts, the last short
  telegram_.add_file(file);
  const std::int32_t id =
      telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "", file.id);
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("sorvanel-download-" + std::to_string(::getpid()) + ".mp4");
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    DialogIterator dialogs = client.iter_dialogs();
    std::optional<Dialog> d = co_await dialogs.next();
    EXPECT_TRUE(d && d->last_message && d->last_message->media);
    if (!d || !d->last_message || !d->last_message->media) co_return;
    EXPECT_EQ(d->last_message->id, id);
    const Media media = *d->last_message->media;
    EXPECT_EQ(media.document->file_name, "clip.mp4");
    EXPECT_TRUE(media.document->video);
    EXPECT_EQ(media.size(), 1'300'000);
    telegram_.expire_file_reference(file.id);
    co_await client.download_media(media, path);
  });
  std::ifstream in(path, std::ios::binary);
  const mtproto::crypto::Bytes got((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  EXPECT_TRUE(got == file.content);
  EXPECT_EQ(telegram_.exported_authorizations(), 1);
  for (const fake_dc::FilePartRecord& part : telegram_.file_parts()) {
    EXPECT_EQ(part.dc, 3);
    EXPECT_EQ(part.offset % part.limit, 0);
  }
}

// Downloads with several parts in flight, written in order: each case a file of its own size,
// a fault on one part, and what the fake saw.
constexpr std::int64_t kPart = kDownloadPartSize;

struct DownloadCase {
  const char* name;
  std::int64_t size;
  int parts_in_flight;
  std::optional<std::int64_t> fault_at;  // offset of the part that meets `fault`
  fake_dc::FilePartFault fault;
  bool moved = false;  // the file moved to DC 3 after the message was read: FILE_MIGRATE_3
};

class DownloadFixture : public ClientTest {
 protected:
  // Alice's last message from Carol with a file of `size` random bytes on DC 2.
  fake_dc::FakeFile& add_file(std::int64_t size) {
    fake_dc::FakeFile file;
    file.id = 900;
    file.dc = 2;
    file.mime_type = "video/mp4";
    file.content = mtproto::crypto::random_bytes(static_cast<std::size_t>(size));
    fake_dc::FakeFile& stored = telegram_.add_file(std::move(file));
    telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "", stored.id);
    return stored;
  }

  // Downloads Alice's last media with `parts_in_flight`; `before` runs once the media is known.
  // The progress the download reports goes to `progress_`.
  void download(int parts_in_flight, const std::filesystem::path& path,
                std::function<void()> before = {}) {
    run([&]() -> asio::awaitable<void> {
      ClientConfig c = config();
      c.download_parts_in_flight = parts_in_flight;
      Client client = co_await signed_in(c, "+100");
      DialogIterator dialogs = client.iter_dialogs();
      std::optional<Dialog> d = co_await dialogs.next();
      EXPECT_TRUE(d && d->last_message && d->last_message->media);
      if (!d || !d->last_message || !d->last_message->media) co_return;
      if (before) before();
      Client::DownloadProgress heard = [this](std::int64_t written) {
        progress_.push_back(written);
      };
      co_await client.download_media(*d->last_message->media, path, std::move(heard));
    });
  }

  static mtproto::crypto::Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return mtproto::crypto::Bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  }

  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("sorvanel-parts-" + std::to_string(::getpid()) + ".bin");
  std::vector<std::int64_t> progress_;
};

class DownloadTest : public DownloadFixture, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, WritesEveryPartInOrder) {
  const DownloadCase& c = GetParam();
  fake_dc::FakeFile& file = add_file(c.size);
  if (c.fault_at) telegram_.fault_file_part(*c.fault_at, c.fault);
  download(c.parts_in_flight, path_, [&] {
    if (c.moved) file.dc = 3;
  });
  const mtproto::crypto::Bytes got = read_file(path_);
  std::filesystem::remove(path_);
  EXPECT_EQ(got.size(), file.content.size());
  EXPECT_TRUE(got == file.content);
  // Every offset within the file asked (once more after a fault), none beyond it.
  std::set<std::int64_t> offsets;
  for (const fake_dc::FilePartRecord& part : telegram_.file_parts()) {
    EXPECT_TRUE(valid_file_part(part.offset, part.limit)) << part.offset << " " << part.limit;
    EXPECT_LT(part.offset, c.size);
    offsets.insert(part.offset);
  }
  EXPECT_EQ(static_cast<std::int64_t>(offsets.size()), (c.size + kPart - 1) / kPart);
  // The progress grows with every part written and ends at the file's size.
  ASSERT_FALSE(progress_.empty());
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(std::adjacent_find(progress_.begin(), progress_.end()), progress_.end());
  EXPECT_EQ(progress_.back(), c.size);
  if (c.moved) {
    EXPECT_EQ(telegram_.file_parts().front().dc, 2);
    for (std::size_t i = 1; i < telegram_.file_parts().size(); ++i) {
      EXPECT_EQ(telegram_.file_parts()[i].dc, 3);
    }
    EXPECT_EQ(telegram_.exported_authorizations(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, DownloadTest,
    ::testing::Values(DownloadCase{"AnsweredOutOfOrderWithAShortLastPart",
                                   5 * kPart + 1234,
                                   4,
                                   kPart,
                                   {std::chrono::milliseconds(300), 0, ""}},
                      DownloadCase{"SizeAMultipleOfThePart", 4 * kPart, 4, std::nullopt, {}},
                      DownloadCase{"OnePartAtATime", 2 * kPart + 5, 1, std::nullopt, {}},
                      DownloadCase{"SmallerThanOnePart", 1000, 4, std::nullopt, {}},
                      DownloadCase{"FloodWaitOnAMiddlePart",
                                   6 * kPart + 77,
                                   4,
                                   2 * kPart,
                                   {std::chrono::milliseconds(0), 420, "FLOOD_WAIT_0"}},
                      DownloadCase{"ReferenceExpiresMidway",
                                   6 * kPart + 77,
                                   4,
                                   3 * kPart,
                                   {std::chrono::milliseconds(0), 400, "FILE_REFERENCE_EXPIRED"}},
                      DownloadCase{"FileMigrate", 3 * kPart + 9, 4, std::nullopt, {}, true}),
    [](const ::testing::TestParamInfo<DownloadCase>& param) { return param.param.name; });

// A part that fails for good fails the download, after the parts already asked have come back;
// no part beyond the window was asked.
TEST_F(DownloadFixture, AFailingPartEndsTheDownloadWithinTheWindow) {
  add_file(8 * kPart);
  telegram_.fault_file_part(kPart, {std::chrono::milliseconds(0), 400, "FILE_ID_INVALID"});
  try {
    download(4, path_);
    ADD_FAILURE() << "the download went through";
  } catch (const mtproto::sender::RpcError& e) {
    EXPECT_EQ(e.message, "FILE_ID_INVALID");
  }
  // What was written stays; the disk space set aside for the rest is given back.
  struct stat written {};
  ASSERT_EQ(::stat(path_.c_str(), &written), 0);
  EXPECT_EQ(written.st_size, kPart);
  EXPECT_EQ(progress_, std::vector<std::int64_t>{kPart});
  EXPECT_LT(written.st_blocks * 512, 2 * kPart);
  std::filesystem::remove(path_);
  std::set<std::int64_t> offsets;
  for (const fake_dc::FilePartRecord& part : telegram_.file_parts()) offsets.insert(part.offset);
  EXPECT_EQ(offsets, (std::set<std::int64_t>{0, kPart, 2 * kPart, 3 * kPart, 4 * kPart}));
}

TEST_F(ClientTest, FloodWaitsAreSleptOnceUpToTheThreshold) {
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    telegram_.flood_wait_once(api::users_getUsers::ID, 1);
    const auto start = std::chrono::steady_clock::now();
    co_await client.get_me();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(logged(LogLevel::info, "Sleeping on FLOOD_WAIT for 1 s"));

    telegram_.flood_wait_once(api::users_getUsers::ID, 61);
    try {
      co_await client.get_me();
      ADD_FAILURE() << "a flood wait over the threshold was slept";
    } catch (const mtproto::sender::RpcError& e) {
      EXPECT_EQ(e.message, "FLOOD_WAIT_61");
    }
  });
}

TEST_F(ClientTest, StrangersWritingFirstArriveWithTheirEntities) {
  telegram_.add_user({2001, 0, "Dave", "", std::nullopt, "+400", 2, {}, {}});
  telegram_.add_group({51, 0, "New group", false, false});
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    co_await client.get_me();
    struct Case {
      const char* what;
      fake_dc::FakePeer peer;
      std::int64_t from;
      ChatKind kind;
      std::string name;
    };
    const Case cases[] = {
        {"a user never seen writes first",
         {FakeChatKind::user, 2001},
         2001,
         ChatKind::user,
         "Dave"},
        {"the account writes to a user never seen",
         {FakeChatKind::user, kCarol},
         kAlice,
         ChatKind::user,
         "Carol"},
        {"a group never seen", {FakeChatKind::group, 51}, kCarol, ChatKind::group, "New group"},
    };
    for (const Case& c : cases) {
      const int differences = telegram_.differences();
      const std::int32_t id = telegram_.add_message(kAlice, c.peer, c.from, c.what);
      telegram_.push_short_message(kAlice, id);
      Update u = co_await client.next_update();
      EXPECT_EQ(u.message.id, id) << c.what;
      EXPECT_EQ(u.message.text, c.what);
      EXPECT_EQ(u.message.chat.kind, c.kind) << c.what;
      EXPECT_EQ(u.message.chat.name, c.name) << c.what;
      EXPECT_EQ(u.message.sender->id, c.from) << c.what;
      EXPECT_EQ(telegram_.differences(), differences + 1) << c.what;
      // The chat can be answered now.
      co_await client.send_message(u.message.chat, "seen");
    }
    // Known now: the short form is taken as it comes.
    const int differences = telegram_.differences();
    telegram_.push_short_message(
        kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, 2001}, 2001, "again"));
    Update again = co_await client.next_update();
    EXPECT_EQ(again.message.text, "again");
    EXPECT_EQ(telegram_.differences(), differences);
  });
  EXPECT_EQ(telegram_.sent().size(), 3u);
}

TEST_F(ClientTest, AFullQueueLosesNothingAndKeepsTheOrder) {
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "before the start");
  telegram_.add_group({60, 0, "Supergroup", true, true});
  telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kCarol, "before the start");
  constexpr int kLimit = 8;
  run(
      [&]() -> asio::awaitable<void> {
        ClientConfig c = config();
        c.update_queue_limit = kLimit;
        Client client = co_await signed_in(c, "+100");
        co_await client.iter_dialogs().total();
        // The program takes nothing for a while: 300 updates of every kind arrive, 60 of them
        // new messages from strangers, with the account's own messages and one in a supergroup
        // among them. The link's queue keeps 8 of them.
        std::vector<std::string> expected;
        for (int i = 0; i < 300; ++i) {
          if (i == 150) {
            telegram_.push_message(
                kAlice, telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kCarol,
                                              "in the supergroup"));
          }
          if (i % 50 == 7) {
            const std::string text = "/command " + std::to_string(i);
            expected.push_back(text);
            telegram_.push_short_message(
                kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kAlice, text));
            continue;
          }
          telegram_.push_background_update(kAlice, i);
          if (i % 5 == 4) expected.push_back("hello number " + std::to_string(i));
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
        co_await pause.async_wait(asio::use_awaitable);
        std::vector<std::string> got;
        std::optional<UpdateTicket> last;
        while (got.size() < expected.size() + 1) {
          if (last) client.update_finished(*last);
          Update u = co_await client.next_update();
          got.push_back(u.message.text);
          last = u.ticket;
        }
        // The supergroup counts on its own: its message comes with its own difference.
        EXPECT_EQ(std::erase(got, "in the supergroup"), 1u);
        EXPECT_EQ(got, expected);
        // The last message is still in hand: a save keeps it to be handled again.
        const mtproto::storage::UpdateState in_hand = *client.session()->update_state();
        EXPECT_TRUE(last);
        if (last) client.update_finished(*last);
        const mtproto::storage::UpdateState finished = *client.session()->update_state();
        EXPECT_NE(in_hand, finished);
        EXPECT_EQ(finished.pts, telegram_.pts_of(kAlice));
      },
      60s);
  EXPECT_FALSE(logged(LogLevel::warn, "dropped"));
}

TEST_F(ClientTest, NextUpdateIsCancellableAndOtherCallsGoOnWhileItWaits) {
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "before the start");
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    DialogIterator dialogs = client.iter_dialogs();
    const std::optional<Dialog> first = co_await dialogs.next();
    EXPECT_TRUE(first);
    if (!first) co_return;
    const Chat carol = first->chat;
    auto executor = co_await asio::this_coro::executor;

    asio::cancellation_signal cancel;
    bool waiting = true;
    std::exception_ptr ended;
    asio::co_spawn(executor, client.next_update(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Update) {
                     waiting = false;
                     ended = e;
                   }));
    // While it waits: several calls at once, and a second wait is refused.
    auto [order, e1, me, e2, sent, e3, earlier] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, client.get_me(), asio::deferred),
            asio::co_spawn(executor, client.send_message(carol, "while waiting"), asio::deferred),
            asio::co_spawn(executor, client.get_message(carol, 1), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    EXPECT_FALSE(e1 || e2 || e3);
    EXPECT_EQ(me.id, kAlice);
    EXPECT_EQ(sent.text, "while waiting");
    try {
      co_await client.next_update();
      ADD_FAILURE() << "a second next_update was let in";
    } catch (const std::logic_error&) {
    }
    EXPECT_TRUE(waiting);

    cancel.emit(asio::cancellation_type::terminal);
    asio::steady_timer settle(executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_FALSE(waiting);
    EXPECT_TRUE(ended) << "the cancelled wait ended without an error";

    // The updates go on: a push pending behind our answer is not taken for a gap.
    const int differences = telegram_.differences();
    const std::int32_t id =
        telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "after the cancel");
    telegram_.push_message(kAlice, id);
    co_await client.send_message(carol, "ours after it");
    Update u = co_await client.next_update();
    EXPECT_EQ(u.message.text, "after the cancel");
    EXPECT_EQ(telegram_.differences(), differences);
  });
}

TEST_F(ClientTest, AQuietLinkFetchesTheDifference) {
  run([&]() -> asio::awaitable<void> {
    ClientConfig c = config();
    c.no_updates_timeout = 300ms;
    Client client = co_await signed_in(c, "+100");
    co_await client.iter_dialogs().total();
    // Telegram has the message but the push never comes.
    telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "pushed nowhere");
    const auto start = std::chrono::steady_clock::now();
    Update u = co_await client.next_update();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(u.message.text, "pushed nowhere");
  });
  EXPECT_GE(telegram_.differences(), 1);
}

// ---- Transport error -404: four unauthenticated bytes ----
//
// Only two fresh connections in a row that each meet -404 at their first request make a new
// key; the session keeps the old key until the account is signed in on the new one, and the
// client goes back to the old key when the data centre refuses the new one.

enum class NotFoundTrigger {
  forged_frame,  // one -404 written into the live connection; the data centre knows the key
  dropped,       // the connection drops: the next request goes out on a fresh one
  forgotten,     // the data centre forgets the key: the next request on the live one meets -404
};

struct NotFoundCase {
  const char* name;
  NotFoundTrigger trigger;
  int fresh_not_found;  // fresh connections after that answering -404 though the key is known
  int same_key_reconnections;  // reconnections with the same key before the call ends
  // A new key is made; it is not signed in, so its 401 takes the client back to the old key.
  bool new_key;
};

const NotFoundCase kNotFoundCases[] = {
    {"ForgedFrameOnTheLiveConnection", NotFoundTrigger::forged_frame, 0, 1, false},
    {"NotFoundOnOneFreshConnection", NotFoundTrigger::dropped, 1, 1, false},
    {"ForgedFrameThenOneFreshConnection", NotFoundTrigger::forged_frame, 1, 2, false},
    {"NotFoundOnTwoFreshConnectionsThoughTheKeyIsKnown", NotFoundTrigger::dropped, 2, 1, true},
    // Back on the old key, the call meets -404 once more and fails as an outage would.
    {"KeyReallyForgotten", NotFoundTrigger::forgotten, 0, 3, true},
};

void PrintTo(const NotFoundCase& c, std::ostream* os) {
  *os << c.name;
}

class NotFoundTest : public ClientTest, public ::testing::WithParamInterface<NotFoundCase> {
 protected:
  int count_logs(LogLevel level, const std::string& needle) const {
    int n = 0;
    for (const auto& [l, text] : logs_) {
      if (l == level && text.find(needle) != std::string::npos) ++n;
    }
    return n;
  }
  std::size_t entries_for(std::int32_t dc) const {
    std::size_t n = 0;
    for (const auto& e : session_->dcs()) n += e.id == dc ? 1 : 0;
    return n;
  }
};

TEST_P(NotFoundTest, OnlyTwoFreshConnectionsMakeANewKeyAndTheSessionKeepsTheOldUntilSignedIn) {
  const NotFoundCase& c = GetParam();
  std::optional<mtproto::storage::AuthKeyBytes> old_key;
  // The running program meets the -404.
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    old_key = session_->auth_key(2);
    EXPECT_TRUE(old_key);
    telegram_.dc(2).faults().not_found_on_first_packet = c.fresh_not_found;
    switch (c.trigger) {
      case NotFoundTrigger::forged_frame:
        telegram_.dc(2).send_transport_error(-404);
        break;
      case NotFoundTrigger::dropped:
        telegram_.drop_connections();
        break;
      case NotFoundTrigger::forgotten:
        telegram_.forget_keys(2);
        break;
    }
    if (c.trigger != NotFoundTrigger::forgotten) {
      // The client reads the frame or the close and reconnects; the call goes out on the
      // fresh connection.
      asio::steady_timer pause(io_, 200ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    // A 401 on the new key never reaches the caller, for whom it would end the run.
    std::optional<int> error_code;
    bool lost = false;
    try {
      const Chat me = co_await client.get_me();
      EXPECT_EQ(me.id, kAlice);
    } catch (const mtproto::sender::RpcError& e) {
      error_code = e.code;
    } catch (const mtproto::sender::SenderError&) {
      lost = true;
    }
    EXPECT_EQ(error_code, std::nullopt);
    EXPECT_EQ(lost, c.trigger == NotFoundTrigger::forgotten);
  });
  ASSERT_TRUE(old_key);
  EXPECT_EQ(count_logs(LogLevel::warn, "reconnecting with the same key"), c.same_key_reconnections);
  EXPECT_EQ(count_logs(LogLevel::warn, "no longer knows our authorization key"), c.new_key ? 1 : 0);
  EXPECT_EQ(count_logs(LogLevel::info, "Created a new authorization key"), c.new_key ? 1 : 0);
  EXPECT_EQ(count_logs(LogLevel::warn,
                       "refused the new authorization key (AUTH_KEY_UNREGISTERED): it is not "
                       "signed in"),
            c.new_key ? 1 : 0);
  // What a shutdown would save: the old key, whatever the -404s did.
  EXPECT_EQ(session_->auth_key(2), old_key);
  EXPECT_EQ(entries_for(2), 1u);
  const bool forgotten = c.trigger == NotFoundTrigger::forgotten;
  EXPECT_EQ(telegram_.user_of_key(mtproto::crypto::AuthKey(*old_key).id()), forgotten ? 0 : kAlice);

  // The next start from that session: still signed in unless the key was really forgotten;
  // then the authorization check says "not signed in" and the sign-in dialogue follows.
  logs_.clear();
  run([&]() -> asio::awaitable<void> {
    Client client = co_await Client::connect(config());
    const bool authorized = co_await client.is_authorized();
    EXPECT_EQ(authorized, !forgotten);
    EXPECT_EQ(session_->auth_key(2), old_key);
    if (!authorized) {
      LoginToken token = co_await client.request_login_code("+100");
      EXPECT_EQ(session_->auth_key(2), old_key);  // the new key is not signed in yet
      co_await client.sign_in(token, "12345");
    }
    const Chat me = co_await client.get_me();
    EXPECT_EQ(me.id, kAlice);
  });
  const auto key_now = session_->auth_key(2);
  ASSERT_TRUE(key_now);
  EXPECT_EQ(entries_for(2), 1u);
  EXPECT_EQ(telegram_.user_of_key(mtproto::crypto::AuthKey(*key_now).id()), kAlice);
  if (forgotten) {
    EXPECT_NE(*key_now, *old_key);
    EXPECT_EQ(count_logs(LogLevel::warn, "reconnecting with the same key"), 1);
    EXPECT_EQ(count_logs(LogLevel::warn, "no longer knows our authorization key"), 1);
    EXPECT_TRUE(logged(LogLevel::info, "it replaces the old one in the session"));
  } else {
    EXPECT_EQ(*key_now, *old_key);
    EXPECT_FALSE(logged(LogLevel::info, "Created a new authorization key"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotFoundTest, ::testing::ValuesIn(kNotFoundCases),
                         [](const ::testing::TestParamInfo<NotFoundCase>& case_info) {
                           return std::string(case_info.param.name);
                         });

// Asked for every delay; never gives up.
class RecordedRetries : public ReconnectionPolicy {
 public:
  RetryDecision should_retry(std::uint32_t attempts) const override {
    asked.push_back(attempts);
    return RetryAfter{std::chrono::milliseconds(20)};
  }
  mutable std::vector<std::uint32_t> asked;
};

// Forged pairs one after another, as a man in the middle can write them: the client always
// comes back to the signed-in key and answers there, and each new key after the first waits
// the reconnection policy's delay for the keys made so far.
TEST_F(NotFoundTest, ForgedPairsOneAfterAnotherAreWaitedOutOnTheSignedInKey) {
  auto policy = std::make_shared<RecordedRetries>();
  std::optional<mtproto::storage::AuthKeyBytes> old_key;
  run([&]() -> asio::awaitable<void> {
    ClientConfig c = config();
    c.reconnection_policy = policy;
    Client client = co_await signed_in(c, "+100");
    old_key = session_->auth_key(2);
    // Two -404s make a new key, refused at its first request. Four: the connection the new
    // key was made on meets the third, so the new key meets a pair of its own before any
    // request could be refused on it.
    for (const int forged : {2, 4, 2}) {
      telegram_.dc(2).faults().not_found_on_first_packet = forged;
      telegram_.drop_connections();
      asio::steady_timer pause(io_, 300ms);
      co_await pause.async_wait(asio::use_awaitable);
      const Chat me = co_await client.get_me();
      EXPECT_EQ(me.id, kAlice) << forged;
      EXPECT_EQ(session_->auth_key(2), old_key) << forged;
    }
  });
  EXPECT_EQ(policy->asked, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(count_logs(LogLevel::info, "Created a new authorization key"), 3);
  EXPECT_EQ(count_logs(LogLevel::warn, "creating a new one in 20 ms"), 2);
  EXPECT_EQ(count_logs(LogLevel::warn, "refused the new authorization key (AUTH_KEY_UNREGISTERED)"),
            2);
  EXPECT_EQ(count_logs(LogLevel::warn,
                       "answered -404 on two fresh connections to the new authorization key too; "
                       "going back to the signed-in key"),
            1);
  EXPECT_EQ(entries_for(2), 1u);
  EXPECT_EQ(telegram_.user_of_key(mtproto::crypto::AuthKey(*old_key).id()), kAlice);
}

class QuickRetries : public ReconnectionPolicy {
 public:
  RetryDecision should_retry(std::uint32_t) const override {
    return RetryAfter{std::chrono::milliseconds(10)};
  }
};

struct UploadCase {
  const char* name;
  std::int64_t size;
  std::function<void(fake_dc::FakeTelegram&)> fault;
};

class UploadTest : public ClientTest, public ::testing::WithParamInterface<UploadCase> {};

// A file saved part by part and sent as a document arrives whole, under its name and type;
// every part is kept exactly once, whatever happened on the way.
TEST_P(UploadTest, SendsTheWholeFileAsADocument) {
  const UploadCase& c = GetParam();
  const auto path = std::filesystem::temp_directory_path() /
                    ("sorvanel-upload-" + std::to_string(::getpid()) + ".txt");
  const mtproto::crypto::Bytes content = mtproto::crypto::random_bytes(c.size);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  if (c.fault) c.fault(telegram_);
  run(
      [&]() -> asio::awaitable<void> {
        ClientConfig config_with_retries = config();
        config_with_retries.reconnection_policy = std::make_shared<QuickRetries>();
        Client client = co_await signed_in(config_with_retries, "+100");
        const Chat me = co_await client.get_me();
        const UploadedFile uploaded = co_await client.upload_file(path, "transcript.txt");
        const Message sent =
            co_await client.send_document(me, uploaded, "text/plain; charset=utf-8", 7);
        EXPECT_TRUE(sent.outgoing);
        EXPECT_TRUE(sent.media && sent.media->kind == MediaKind::document);
      },
      60s);
  std::filesystem::remove(path);
  ASSERT_EQ(telegram_.documents().size(), 1u) << c.name;
  const fake_dc::DocumentRecord& document = telegram_.documents()[0];
  EXPECT_TRUE(document.content == content) << c.name;
  EXPECT_EQ(document.file_name, "transcript.txt");
  EXPECT_EQ(document.mime_type, "text/plain; charset=utf-8");
  EXPECT_EQ(document.reply_to, 7);
  EXPECT_EQ(document.big, c.size > kBigFileAbove);
  std::map<std::int32_t, int> kept;
  for (const fake_dc::UploadPartRecord& part : telegram_.upload_parts()) {
    EXPECT_EQ(part.big, document.big);
    if (part.kept) ++kept[part.part];
  }
  const std::int64_t parts = (c.size + kUploadPartSize - 1) / kUploadPartSize;
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), parts) << c.name;
  for (const auto& [part, times] : kept) EXPECT_EQ(times, 1) << c.name << " part " << part;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UploadTest,
    ::testing::Values(UploadCase{"ShortEnoughForAOneByteLength", 100, {}},
                      UploadCase{"SmallerThanOnePart", 1000, {}},
                      UploadCase{"SmallFileInThreeParts", 2 * kUploadPartSize + 333, {}},
                      UploadCase{"BigFile", kBigFileAbove + kUploadPartSize + 1, {}},
                      UploadCase{"FloodWaitOnAPart", 3 * kUploadPartSize,
                                 [](fake_dc::FakeTelegram& fake) {
                                   fake.flood_wait_once(api::upload_saveFilePart::ID, 1);
                                 }},
                      UploadCase{"APartTheServerLost", 3 * kUploadPartSize + 5,
                                 [](fake_dc::FakeTelegram& fake) { fake.lose_upload_part(1); }},
                      UploadCase{"ConnectionDroppedMidway", 8 * kUploadPartSize,
                                 [](fake_dc::FakeTelegram& fake) { fake.drop_at_upload_part(5); }}),
    [](const ::testing::TestParamInfo<UploadCase>& param) { return param.param.name; });

TEST_F(ClientTest, FilesThatCannotBeUploadedSayWhy) {
  const auto empty = std::filesystem::temp_directory_path() /
                     ("sorvanel-empty-" + std::to_string(::getpid()) + ".txt");
  { std::ofstream out(empty); }
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {empty, "empty"}, {empty.string() + ".missing", "cannot open"}};
    for (const auto& [path, why] : cases) {
      try {
        co_await client.upload_file(path, "x.txt");
        ADD_FAILURE() << path;
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      }
    }
  });
  std::filesystem::remove(empty);
  EXPECT_TRUE(telegram_.upload_parts().empty());
}

TEST_F(ClientTest, WhatCameDuringAnOutageArrivesAfterTheReconnection) {
  telegram_.add_group({60, 0, "Supergroup", true, true});
  telegram_.add_message(kAlice, {FakeChatKind::channel, 60}, kCarol, "before the start");
  run(
      [&]() -> asio::awaitable<void> {
        ClientConfig c = config();
        c.reconnection_policy = std::make_shared<QuickRetries>();
        Client client = co_await signed_in(c, "+100");
        co_await client.iter_dialogs().total();

        telegram_.refuse_connections(true);
        telegram_.drop_connections();
        // Pushed to nobody: only a difference can bring them.
        telegram_.push_message(
            kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "private"));
        telegram_.push_message(kAlice, telegram_.add_message(kAlice, {FakeChatKind::channel, 60},
                                                             kCarol, "in the group"));
        asio::steady_timer outage(co_await asio::this_coro::executor, 2s);
        co_await outage.async_wait(asio::use_awaitable);
        telegram_.refuse_connections(false);

        std::set<std::string> got;
        for (int i = 0; i < 2; ++i) {
          Update u = co_await client.next_update();
          got.insert(u.message.text);
        }
        EXPECT_EQ(got, (std::set<std::string>{"private", "in the group"}));
      },
      30s);
  EXPECT_TRUE(logged(LogLevel::warn, "Reconnection attempt 1 "));
  EXPECT_TRUE(logged(LogLevel::info, "Reconnected to data centre 2"));
}

TEST_F(ClientTest, ARestartCatchesUpFromTheSavedStateSkippingWhatIsTooOld) {
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    co_await client.iter_dialogs().total();
    client.session();  // the state the program saves
  });
  ASSERT_TRUE(session_->update_state());
  // While the program was away: one message from long ago, two recent ones.
  const std::int32_t old =
      telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "long ago");
  telegram_.backdate(kAlice, old, std::chrono::hours(2));
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "recent one");
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "recent two");
  run([&]() -> asio::awaitable<void> {
    ClientConfig c = config();
    c.catch_up = std::chrono::minutes(60);
    Client client = co_await signed_in(c, "+100");
    Update one = co_await client.next_update();
    Update two = co_await client.next_update();
    EXPECT_EQ(one.message.text, "recent one");
    EXPECT_EQ(two.message.text, "recent two");
  });
  EXPECT_TRUE(logged(LogLevel::info, "1 new messages older than 60 minutes were skipped"));

  // Without catching up the saved state is not used: only what comes from now on arrives.
  telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "while away again");
  run([&]() -> asio::awaitable<void> {
    Client client = co_await signed_in("+100");
    co_await client.iter_dialogs().total();
    telegram_.push_message(
        kAlice, telegram_.add_message(kAlice, {FakeChatKind::user, kCarol}, kCarol, "live"));
    Update u = co_await client.next_update();
    EXPECT_EQ(u.message.text, "live");
  });
}

class CountingPolicy : public ReconnectionPolicy {
 public:
  RetryDecision should_retry(std::uint32_t attempts) const override {
    asked.push_back(attempts);
    if (attempts >= 3) return GiveUp{};
    return RetryAfter{std::chrono::milliseconds(1)};
  }
  mutable std::vector<std::uint32_t> asked;
};

TEST_F(ClientTest, DroppedConnectionRecoversAndGivingUpEndsTheUpdates) {
  auto policy = std::make_shared<CountingPolicy>();
  run(
      [&]() -> asio::awaitable<void> {
        ClientConfig c = config();
        c.reconnection_policy = policy;
        Client client = co_await signed_in(c, "+100");

        telegram_.drop_connections();
        const Chat me = co_await client.get_me();  // waits for the new connection
        EXPECT_EQ(me.id, kAlice);
        EXPECT_TRUE(logged(LogLevel::info, "Reconnected to data centre 2"));
        EXPECT_TRUE(policy->asked.empty());

        telegram_.refuse_connections(true);
        telegram_.drop_connections();
        try {
          co_await client.next_update();
          ADD_FAILURE() << "the updates did not end";
        } catch (const std::exception& e) {
          EXPECT_FALSE(std::string(e.what()).empty());
        }
        telegram_.refuse_connections(false);
      },
      30s);
  EXPECT_EQ(policy->asked, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(logged(LogLevel::warn, "Reconnection attempt 1 "));
  EXPECT_TRUE(logged(LogLevel::warn, "Reconnection attempt 3 "));
  EXPECT_TRUE(logged(LogLevel::error, "Gave up reconnecting to data centre 2 after 3"));
}

}  // namespace
