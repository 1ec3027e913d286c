#include "mtproto/client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/sender/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

namespace {

// Migrations one request may follow before it fails.
constexpr int kMaxMigrations = 3;

bool is_home_migration(const sender::RpcError& e) {
  return e.code == 303 && e.value &&
         (e.name == "PHONE_MIGRATE" || e.name == "USER_MIGRATE" || e.name == "NETWORK_MIGRATE");
}

std::string request_name(const crypto::Bytes& request) {
  if (request.size() < 4) return "request";
  return std::string(tl::constructor_name(crypto::load_le32(request.data())));
}

}  // namespace

void unexpected(const tl::Object* answer, const char* what) {
  throw ClientError(ClientErrorKind::unexpected_answer,
                    std::string("unexpected answer to ") + what + ": " +
                        (answer ? std::string(answer->tl_name()) : std::string("nothing")));
}

// ---- ClientImpl: links, routing, the update state ----

ClientImpl::ClientImpl(asio::any_io_executor executor, ClientConfig config)
    : executor_(executor),
      config_(std::make_shared<const ClientConfig>(std::move(config))),
      box_(UpdateBox::Options{config_->update_queue_limit, config_->gap_timeout,
                              config_->no_updates_timeout},
           asio::steady_timer::clock_type::now()) {}

void ClientImpl::log(LogLevel level, const std::string& text) const {
  if (config_->log) config_->log(level, text);
}

asio::awaitable<void> ClientImpl::start() {
  if (const std::optional<storage::UserRecord> user = config_->session->user()) {
    home_dc_ = user->dc_id;
    self_id_ = user->user_id;
  }
  home_ = co_await link_for(home_dc_);
  home_->authorized = true;
  watch_updates(home_);
}

void ClientImpl::close() {
  if (closed_) return;
  closed_ = true;
  // Their update queues fail: a waiting next_update ends.
  for (auto& [id, link] : links_) link->close();
}

asio::awaitable<std::shared_ptr<DcLink>> ClientImpl::link_for(std::int32_t dc_id) {
  auto found = links_.find(dc_id);
  if (found != links_.end() && !found->second->failed()) co_return found->second;
  auto link = std::make_shared<DcLink>(executor_, dc_id, config_);
  co_await link->start();
  links_[dc_id] = link;
  co_return link;
}

asio::awaitable<void> ClientImpl::migrate_home(std::int32_t dc_id) {
  std::shared_ptr<DcLink> old = home_;
  home_ = co_await link_for(dc_id);
  home_->authorized = true;
  home_dc_ = dc_id;
  if (std::optional<storage::UserRecord> user = config_->session->user()) {
    user->dc_id = dc_id;
    config_->session->set_user(*user);
  }
  if (old && old != home_) {
    old->close();
    links_.erase(old->dc_id());
  }
  watch_updates(home_);
}

asio::awaitable<ReceivedBytes> ClientImpl::with_flood_retry(
    const crypto::Bytes& request, std::function<asio::awaitable<ReceivedBytes>()> attempt) {
  bool flood_slept = false;
  for (;;) {
    std::optional<std::int64_t> flood_wait;
    try {
      co_return co_await attempt();
    } catch (const sender::RpcError& e) {
      if (e.code != 420 || !e.value || flood_slept ||
          *e.value > config_->flood_sleep_threshold.count()) {
        throw;
      }
      flood_wait = *e.value;
    }
    flood_slept = true;
    log(LogLevel::info, "Sleeping on FLOOD_WAIT for " + std::to_string(*flood_wait) +
                            " s before sending " + request_name(request) + " again");
    asio::steady_timer timer(executor_, std::chrono::seconds(*flood_wait));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<ReceivedBytes> ClientImpl::invoke_raw(crypto::Bytes request) {
  int migrations = 0;
  std::function<asio::awaitable<ReceivedBytes>()> attempt =
      [this, &request, &migrations]() -> asio::awaitable<ReceivedBytes> {
    for (;;) {
      if (closed_ || !home_) {
        throw sender::SenderError(sender::SenderError::Kind::not_connected,
                                  "the client was closed");
      }
      std::optional<std::int32_t> migrate_to;
      try {
        co_return co_await home_->invoke_raw(request);
      } catch (const sender::RpcError& e) {
        if (!is_home_migration(e) || migrations >= kMaxMigrations) throw;
        migrate_to = static_cast<std::int32_t>(*e.value);
      }
      ++migrations;
      co_await migrate_home(*migrate_to);
    }
  };
  ReceivedBytes answer = co_await with_flood_retry(request, std::move(attempt));
  // An upload part's half megabyte serves the next part.
  buffer_pool::give_back(std::move(request));
  co_return answer;
}

asio::awaitable<ReceivedBytes> ClientImpl::invoke_raw_on(std::int32_t dc_id,
                                                         crypto::Bytes request) {
  if (dc_id == home_dc_ || dc_id == 0) co_return co_await invoke_raw(std::move(request));
  std::shared_ptr<DcLink> link = co_await link_for(dc_id);
  if (!link->authorized && self_id_) {
    api::auth_exportAuthorization export_request;
    export_request.dc_id = dc_id;
    auto exported = co_await invoke(export_request);
    const auto* auth = tl::as<api::auth_exportedAuthorization>(exported);
    if (auth == nullptr) unexpected(exported.get(), "auth.exportAuthorization");
    api::auth_importAuthorization import_request;
    import_request.id = auth->id;
    import_request.bytes = auth->bytes;
    co_await link->invoke(import_request);
    link->authorized = true;
    link->key_signed_in();
  }
  std::function<asio::awaitable<ReceivedBytes>()> attempt =
      [&link, &request]() -> asio::awaitable<ReceivedBytes> {
    co_return co_await link->invoke_raw(request);
  };
  ReceivedBytes answer = co_await with_flood_retry(request, std::move(attempt));
  co_return answer;
}

void ClientImpl::set_self(const Chat& me) {
  self_id_ = me.id;
}

void ClientImpl::remember(const std::vector<tl::Ptr<api::User>>& users,
                          const std::vector<tl::Ptr<api::Chat>>& chats) {
  entities_.add_users(users);
  entities_.add_chats(chats);
}

asio::awaitable<void> ClientImpl::load_update_state(bool resume) {
  auto state = co_await invoke(api::updates_getState{});
  const auto* s = tl::as<api::updates_state>(state);
  if (s == nullptr) unexpected(state.get(), "updates.getState");
  // updates.getState answers only a signed-in account.
  if (home_) home_->key_signed_in();
  const std::optional<storage::UpdateState> saved = config_->session->update_state();
  if (resume && config_->catch_up && saved && !box_.ready()) {
    // What arrived while the program was away comes as the difference since the saved state.
    const auto now = std::chrono::system_clock::now();
    const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(
        (now - *config_->catch_up).time_since_epoch());
    box_.resume(*saved, static_cast<std::int32_t>(cutoff.count()),
                asio::steady_timer::clock_type::now());
    wake_updates();
    co_return;
  }
  box_.reset(s->pts, s->qts, s->date, s->seq, asio::steady_timer::clock_type::now());
  wake_updates();
}

std::shared_ptr<storage::Session> ClientImpl::session() {
  if (box_.ready()) config_->session->set_update_state(box_.saved_state());
  return config_->session;
}

// ---- Client ----

struct Client::Handle {
  explicit Handle(std::shared_ptr<ClientImpl> i) : impl(std::move(i)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { impl->close(); }
  std::shared_ptr<ClientImpl> impl;
};

Client::Client(std::shared_ptr<ClientImpl> impl)
    : handle_(std::make_shared<Handle>(impl)), impl_(std::move(impl)) {}

asio::awaitable<Client> Client::connect(ClientConfig config) {
  if (!config.session) throw std::invalid_argument("Client::connect: no session object");
  auto impl = std::make_shared<ClientImpl>(co_await asio::this_coro::executor, std::move(config));
  try {
    co_await impl->start();
  } catch (...) {
    impl->close();
    throw;
  }
  co_return Client(impl);
}

void Client::disconnect() {
  impl_->close();
}

asio::any_io_executor Client::executor() const {
  return impl_->executor();
}

std::shared_ptr<storage::Session> Client::session() const {
  return impl_->session();
}

asio::awaitable<ReceivedBytes> Client::invoke_raw(crypto::Bytes request) {
  co_return co_await impl_->invoke_raw(std::move(request));
}

DialogIterator Client::iter_dialogs() const {
  return DialogIterator(impl_);
}

asio::awaitable<Update> Client::next_update() {
  // The client's state lives on while the call runs, even past the last handle.
  const std::shared_ptr<ClientImpl> impl = impl_;
  co_return co_await impl->next_update();
}

void Client::update_finished(const UpdateTicket& ticket) {
  impl_->update_finished(ticket);
}

}  // namespace mtproto::client
