#include "e2e/fake_telegram_thread.hpp"

#include <fstream>

#include "mtproto/crypto/random.hpp"
#include "mtproto/storage/session_file.hpp"

namespace sorvanel::testing {

FakeTelegramThread::FakeTelegramThread()
    : work_(io_.get_executor()),
      telegram_(std::make_unique<fake_dc::FakeTelegram>(io_.get_executor())) {
  telegram_->start();
  thread_ = std::thread([this] { io_.run(); });
}

FakeTelegramThread::~FakeTelegramThread() {
  call([](fake_dc::FakeTelegram& t) { t.stop(); });
  work_.reset();
  // Connections end once closed; give them a moment, then stop whatever is left.
  boost::asio::post(io_, [this] {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(200));
    timer->async_wait([this, timer](const boost::system::error_code&) { io_.stop(); });
  });
  thread_.join();
  telegram_.reset();
}

std::map<std::string, std::string> FakeTelegramThread::environment(
    const std::filesystem::path& dir) {
  const std::filesystem::path key_file = dir / "telegram_keys.pem";
  std::ofstream(key_file) << telegram_->public_key_pem();
  const std::string addresses = call([](fake_dc::FakeTelegram& t) { return t.dc_addresses(); });
  return {{"SORVANEL_TELEGRAM_DC_ADDRESSES", addresses},
          {"SORVANEL_TELEGRAM_RSA_KEYS", key_file.string()}};
}

void FakeTelegramThread::write_signed_in_session(const std::filesystem::path& path,
                                                 std::int64_t user_id, int dc) {
  const mtproto::crypto::Bytes key_bytes = mtproto::crypto::random_bytes(256);
  const auto key = mtproto::crypto::AuthKey::from_bytes(key_bytes);
  const std::uint16_t port = call([dc](fake_dc::FakeTelegram& t) { return t.dc(dc).port(); });
  call([&](fake_dc::FakeTelegram& t) {
    t.add_signed_in_key(dc, key, user_id);
    return 0;
  });
  mtproto::storage::SessionData data;
  mtproto::storage::DcEntry entry;
  entry.id = dc;
  entry.ipv4 = std::array<std::uint8_t, 4>{127, 0, 0, 1};
  entry.port = port;
  entry.auth_key = key.bytes();
  data.dcs.push_back(entry);
  data.user = mtproto::storage::UserRecord{user_id, dc, false};
  const auto bytes = mtproto::storage::serialize(data);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sorvanel::testing
