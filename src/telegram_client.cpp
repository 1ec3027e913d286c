#include "telegram_client.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <system_error>

#include "error.hpp"
#include "logging.hpp"
#include "mtproto/crypto/rsa.hpp"
#include "mtproto/sender/error.hpp"
#include "mtproto/storage/session_file.hpp"

namespace sorvanel {

namespace client = mtproto::client;
namespace asio = boost::asio;

namespace {

const std::string log_target = logging::target::telegram_client;
// The client library's own lines (reconnections, flood waits).
const std::string library_target = "mtproto::client";

void print_line(const Console& console, const std::string& text) {
  std::fputs(text.c_str(), console.output);
  std::fputc('\n', console.output);
  std::fflush(console.output);
}

// The sign-in dialogue. A refused answer is asked for again on a terminal, after a line that
// says why, at most max_asks_again times; elsewhere, or after those, the refusal ends the
// sign-in. Nothing empty is sent to Telegram.

void ask_again_or_throw(const Console& console, int refused_before, const std::string& reason,
                        const std::exception_ptr& refusal) {
  if (refused_before < max_asks_again && tell_refused(console, reason)) return;
  std::rethrow_exception(refusal);
}

// The login code request for the phone number typed (kept in `phone`).
asio::awaitable<client::LoginToken> request_code_on_console(client::Client& telegram,
                                                            const Console& console,
                                                            std::string& phone) {
  for (int refused = 0;; ++refused) {
    phone = ask_needed(console, "Enter your phone number (international format): ");
    std::string reason;
    std::exception_ptr refusal;
    if (phone.empty()) {
      reason = "A phone number is needed, in international format: + and the country code first";
      refusal = std::make_exception_ptr(Error(reason));
    } else {
      try {
        client::LoginToken token = co_await telegram.request_login_code(phone);
        co_return token;
      } catch (const mtproto::sender::RpcError& e) {
        if (e.message != "PHONE_NUMBER_INVALID") throw;
        reason =
            "Telegram does not take this phone number (PHONE_NUMBER_INVALID): type it in "
            "international format, + and the country code first";
        refusal = std::current_exception();
      }
    }
    ask_again_or_throw(console, refused, reason, refusal);
  }
}

// A wrong code is asked for again for the same code request; an expired one makes a new request.
asio::awaitable<client::SignInResult> sign_in_on_console(client::Client& telegram,
                                                         const Console& console,
                                                         const std::string& phone,
                                                         client::LoginToken token) {
  int refused = 0;  // codes of this request
  int renewed = 0;  // new code requests
  for (;;) {
    const std::string code = ask_needed(console, "Enter the code you received: ");
    std::string reason;
    std::exception_ptr refusal;
    bool expired = false;
    if (code.empty()) {
      reason = "The code is needed: the one Telegram has just sent you";
      refusal = std::make_exception_ptr(Error(reason));
    } else {
      try {
        client::SignInResult result = co_await telegram.sign_in(token, code);
        co_return result;
      } catch (const mtproto::sender::RpcError& e) {
        if (e.message == "PHONE_CODE_INVALID") {
          reason = "That is not the code Telegram sent (PHONE_CODE_INVALID): type it again";
        } else if (e.message == "PHONE_CODE_EXPIRED") {
          reason = "The code has expired (PHONE_CODE_EXPIRED): Telegram sends a new one";
          expired = true;
        } else {
          throw;
        }
        refusal = std::current_exception();
      }
    }
    if (!expired) {
      ask_again_or_throw(console, refused++, reason, refusal);
      continue;
    }
    ask_again_or_throw(console, renewed++, reason, refusal);
    token = co_await telegram.request_login_code(phone);
    refused = 0;
  }
}

asio::awaitable<void> check_password_on_console(client::Client& telegram, const Console& console,
                                                client::PasswordToken token) {
  for (int refused = 0;; ++refused) {
    const std::string hint = token.hint.value_or("None");
    const std::string password =
        ask_needed_secret(console, "Enter the password (hint " + hint + "): ");
    std::string reason;
    std::exception_ptr refusal;
    bool checked = false;
    if (password.empty()) {
      reason = "The password is needed: the account's two-step verification password";
      refusal = std::make_exception_ptr(Error(reason));
    } else {
      try {
        co_await telegram.check_password(token, password);
        co_return;
      } catch (const mtproto::sender::RpcError& e) {
        if (e.message != "PASSWORD_HASH_INVALID") throw;
        reason = "That password is wrong (PASSWORD_HASH_INVALID): type it again";
        refusal = std::current_exception();
        checked = true;
      }
    }
    ask_again_or_throw(console, refused, reason, refusal);
    // Every proof is made for an exchange of its own.
    if (checked) {
      client::PasswordToken fresh = co_await telegram.password_token();
      token = std::move(fresh);
    }
  }
}

}  // namespace

const std::filesystem::path& session_file_path() {
  static const std::filesystem::path path = "./data/sorvanel.session";
  return path;
}

client::RetryDecision ReconectPolicy::should_retry(std::uint32_t attempts) const {
  // 2^attempts ms, capped at a minute: a router restart or a switch of network is waited out.
  constexpr std::chrono::milliseconds longest = std::chrono::seconds(60);
  if (attempts >= 16) return client::RetryAfter{longest};
  return client::RetryAfter{std::min(std::chrono::milliseconds(1u << attempts), longest)};
}

client::ClientConfig telegram_client_config(std::shared_ptr<mtproto::storage::Session> session,
                                            std::int32_t api_id, std::string api_hash,
                                            const Settings& settings) {
  client::ClientConfig config;
  config.session = std::move(session);
  config.api_id = api_id;
  config.api_hash = std::move(api_hash);
  static const auto policy = std::make_shared<const ReconectPolicy>();
  config.reconnection_policy = policy;
  // Telegram's list of devices shows the program's version, not the library's.
  config.identity.app_version = SORVANEL_VERSION;
  if (settings.catch_up_minutes > 0)
    config.catch_up = std::chrono::minutes(settings.catch_up_minutes);
  for (const auto& [id, address] : settings.telegram_dc_addresses) {
    config.dc_addresses[id] = client::DcAddress{address.host, address.port};
  }
  if (const auto& proxy = settings.telegram_proxy) {
    config.proxy =
        mtproto::transport::Socks5Proxy{proxy->host, proxy->port, proxy->username, proxy->password};
  }
  if (settings.telegram_rsa_keys_path) {
    try {
      config.rsa_keys = mtproto::crypto::load_rsa_public_keys(*settings.telegram_rsa_keys_path);
    } catch (const std::exception& e) {
      throw Error("Unable to read the Telegram server keys of SORVANEL_TELEGRAM_RSA_KEYS: " +
                  std::string(e.what()));
    }
  }
  config.log = [](client::LogLevel level, const std::string& text) {
    auto log = logging::get(library_target);
    switch (level) {
      case client::LogLevel::error:
        log->error("{}", text);
        break;
      case client::LogLevel::warn:
        log->warn("{}", text);
        break;
      case client::LogLevel::info:
        log->info("{}", text);
        break;
    }
  };
  return config;
}

void save_session(const client::Client& telegram, const std::filesystem::path& path) {
  mtproto::storage::save_to_file(*telegram.session(), path);
}

struct SessionKeeper::State {
  State(client::Client c, std::filesystem::path p, std::chrono::milliseconds i)
      : telegram(std::move(c)), path(std::move(p)), interval(i), timer(telegram.executor()) {}

  void save() {
    last_save = std::chrono::steady_clock::now();
    try {
      save_session(telegram, path);
    } catch (const std::exception& e) {
      logging::get(log_target)
          ->warn("Could not save the update state to the session: {}", e.what());
    }
  }

  client::Client telegram;
  std::filesystem::path path;
  std::chrono::milliseconds interval;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last_save{};
  bool save_due = false;  // a save waits for the timer
};

SessionKeeper::SessionKeeper(client::Client client, std::filesystem::path path,
                             std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(std::move(client), std::move(path), interval)) {}

SessionKeeper::~SessionKeeper() {
  state_->timer.cancel();
}

void SessionKeeper::handled() {
  const auto now = std::chrono::steady_clock::now();
  if (now - state_->last_save >= state_->interval) {
    state_->save();
    return;
  }
  if (state_->save_due) return;
  state_->save_due = true;
  state_->timer.expires_at(state_->last_save + state_->interval);
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait([weak](boost::system::error_code ec) {
    auto state = weak.lock();
    if (ec || !state) return;
    state->save_due = false;
    state->save();
  });
}

asio::awaitable<TelegramConnection> establish_telegram_connection(std::int32_t api_id,
                                                                  std::string api_hash,
                                                                  const Settings& settings) {
  co_return co_await establish_telegram_connection(api_id, std::move(api_hash), settings,
                                                   session_file_path(), standard_console());
}

asio::awaitable<TelegramConnection> establish_telegram_connection(
    std::int32_t api_id, std::string api_hash, const Settings& settings,
    const std::filesystem::path& session_path, const Console& console) {
  auto log = logging::get(log_target);
  log->info("Connecting to Telegram...");

  std::shared_ptr<mtproto::storage::Session> session;
  bool created = false;
  try {
    mtproto::storage::OpenedSession opened = mtproto::storage::open_or_create(session_path);
    session = std::make_shared<mtproto::storage::Session>(std::move(opened.session));
    created = opened.created;
  } catch (const mtproto::storage::StorageError& e) {
    log->error("Failed to load session, {}", e.what());
    throw;
  }
  log->info(created ? "Created a new session" : "Loaded our saved session");

  client::ClientConfig config =
      telegram_client_config(session, api_id, std::move(api_hash), settings);
  if (config.proxy) {
    log->info("Every connection to Telegram goes through the proxy {}", config.proxy->name());
  }
  client::Client telegram = co_await client::Client::connect(std::move(config));
  log->info("Telegram Connected!");
  bool sign_out = false;

  // Awaited apart from the condition: GCC 12 miscompiles co_await of a bool in an if.
  const bool authorized = co_await telegram.is_authorized();
  if (!authorized) {
    print_line(console, "Signing in...");
    std::string phone;
    const client::LoginToken token = co_await request_code_on_console(telegram, console, phone);
    client::SignInResult result = co_await sign_in_on_console(telegram, console, phone, token);
    if (auto* needed = std::get_if<client::PasswordRequired>(&result)) {
      co_await check_password_on_console(telegram, console, needed->token);
    }
    log->info("Signed in!");
    try {
      save_session(telegram, session_path);
      log->info("Saved our session");
    } catch (const mtproto::storage::StorageError& e) {
      print_line(
          console,
          std::string("NOTE: failed to save the session, will sign out when done: ") + e.what());
      sign_out = true;
    }
  }
  co_return TelegramConnection{std::move(telegram), sign_out};
}

}  // namespace sorvanel
