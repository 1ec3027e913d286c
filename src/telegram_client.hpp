#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "mtproto/client/client.hpp"
#include "prompt.hpp"
#include "settings.hpp"

// Connection and sign-in: loads or creates the session file, connects with the application's
// credentials, and signs in on the console when the session is not signed in.
namespace sorvanel {

// "./data/sorvanel.session"; also where the session is saved at shutdown.
const std::filesystem::path& session_file_path();

// "ReconectPolicy" is spelled so on purpose, as it is known by that name: keep it.
// Reconnection after a dropped connection, without end: after 1, 2, 4 and 8 ms for the
// failed-attempt counts 0 to 3, then delays that go on doubling up to 60 s.
class ReconectPolicy final : public mtproto::client::ReconnectionPolicy {
 public:
  mtproto::client::RetryDecision should_retry(std::uint32_t attempts) const override;
};

struct TelegramConnection {
  mtproto::client::Client client;
  // The fresh sign-in could not be saved: sign out again when done.
  bool sign_out = false;
};

// The client's configuration: the session, the credentials, ReconectPolicy, the data-centre
// addresses and server keys of the settings, the program's version as the app version it
// reports, and the library's log lines routed to the log.
mtproto::client::ClientConfig telegram_client_config(
    std::shared_ptr<mtproto::storage::Session> session, std::int32_t api_id, std::string api_hash,
    const Settings& settings);

boost::asio::awaitable<TelegramConnection> establish_telegram_connection(std::int32_t api_id,
                                                                         std::string api_hash,
                                                                         const Settings& settings);
boost::asio::awaitable<TelegramConnection> establish_telegram_connection(
    std::int32_t api_id, std::string api_hash, const Settings& settings,
    const std::filesystem::path& session_path, const Console& console);

// Saves the client's session to `path` (the file must exist). Throws StorageError.
void save_session(const mtproto::client::Client& client, const std::filesystem::path& path);

// Keeps the session file's update state close to what the program has handled while it runs,
// so that a crash repeats at most the last few seconds: after a handled message the session is
// saved, at most once every `interval` (a save that comes too soon is made when the interval
// has passed). A failed save is logged at Warn; the next one tries again.
class SessionKeeper {
 public:
  SessionKeeper(mtproto::client::Client client, std::filesystem::path path,
                std::chrono::milliseconds interval = std::chrono::seconds(10));
  ~SessionKeeper();
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // The program has finished with an update (Client::update_finished): a save is due.
  void handled();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sorvanel
