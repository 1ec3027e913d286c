#include "mtproto/sender/sender.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include "mtproto/base/buffer_pool.hpp"
#include "mtproto/base/cancellation.hpp"
#include "mtproto/base/error.hpp"
#include "mtproto/crypto/random.hpp"
#include "mtproto/sender/connection_init.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tl/generated/mt.hpp"

namespace mtproto::sender {

namespace asio = boost::asio;
namespace mt = tl::mt;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = asio::steady_timer::clock_type;

namespace {

// Stand-alone acknowledgements go out at once when this many are owed.
constexpr std::size_t kUrgentAcks = 16;

bool is_updates(const tl::Bytes& body) {
  if (body.size() < 4) return false;
  const tl::ConstructorInfo* info = tl::find_constructor(load_le32(body.data()));
  return info != nullptr && tl::type_name(info->type) == "Updates";
}

// Service functions that are never a caller's call: they have no answer of their own
// (msg_resend_req, msgs_ack) or belong to unencrypted key creation.
bool is_refused_service_message(std::uint32_t id) {
  switch (id) {
    case mt::msg_resend_req::ID:
    case mt::msgs_ack::ID:
    case mt::req_pq_multi::ID:
    case mt::req_DH_params::ID:
    case mt::set_client_DH_params::ID:
      return true;
    default:
      return false;
  }
}

struct Call {
  explicit Call(asio::any_io_executor executor) : signal(std::move(executor)) {}
  tl::Bytes body;
  std::uint32_t function_id = 0;
  bool service = false;
  std::int64_t msg_id = 0;  // while in flight
  int resends = 0;
  bool done = false;
  ReceivedBytes result;
  std::exception_ptr error;
  asio::steady_timer signal;  // expires at the deadline; cancelled when done
};
using CallPtr = std::shared_ptr<Call>;

}  // namespace

bool is_service_function(std::uint32_t id) {
  switch (id) {
    case mt::ping::ID:
    case mt::ping_delay_disconnect::ID:
    case mt::get_future_salts::ID:
    case mt::destroy_session::ID:
    case mt::destroy_auth_key::ID:
    case mt::rpc_drop_answer::ID:
    case mt::msgs_state_req::ID:
      return true;
    default:
      return false;
  }
}

// Everything the sender is, shared by the Sender object and its running coroutines.
struct Sender::State : std::enable_shared_from_this<Sender::State> {
  State(asio::any_io_executor executor_in, SessionKeys keys, SenderOptions options_in)
      : executor(executor_in),
        options(std::move(options_in)),
        session(keys.auth_key, keys.server_salt, options.clock),
        updates(executor_in, options.max_updates),
        wake(executor_in) {
    if (keys.time_offset_ns) session.set_time_offset_ns(*keys.time_offset_ns);
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self, transport::Connection connection);
  static asio::awaitable<ReceivedBytes> call(std::shared_ptr<State> self, tl::Bytes request,
                                             std::chrono::milliseconds timeout);
  static asio::awaitable<tl::Bytes> next_update(std::shared_ptr<State> self);
  void stop();
  // The Sender object is gone: nobody can wait for updates of this sender any more.
  void abandon();

  asio::awaitable<void> read_loop(transport::Connection& connection);
  asio::awaitable<void> write_loop(transport::Connection& connection);
  asio::awaitable<void> ping_loop();

  // One handler per kind of event of the session layer.
  void handle(session::Event& event);
  void on(session::RpcAnswer& e);
  void on(session::RpcErrorAnswer& e);
  void on(session::SendAgain& e);
  void on(session::Refused& e);
  void on(session::Update& e);
  void on(session::NewSession& e);
  void on(session::SessionRestarted& e);
  void on(session::DestroySessionAnswer& e);
  void on(session::DestroyAuthKeyAnswer& e);

  CallPtr find(std::int64_t msg_id) const;
  void complete(const CallPtr& call, ReceivedBytes result);
  void fail(const CallPtr& call, std::exception_ptr error);
  void fail_all(std::exception_ptr error);
  void forget(const CallPtr& call);
  void send_again(std::vector<CallPtr> calls);
  void wake_writer() { wake.cancel(); }

  asio::any_io_executor executor;
  SenderOptions options;
  session::EncryptedSession session;
  UpdateQueue<tl::Bytes> updates;
  asio::steady_timer wake;
  transport::Connection* running = nullptr;  // the connection run() drives
  bool stopping = false;
  bool init_sent = false;     // invokeWithLayer(initConnection) went out on this connection
  ConnectionTraffic traffic;  // of this connection
  std::deque<CallPtr> queue;  // not sent yet
  std::unordered_map<std::int64_t, CallPtr> in_flight;  // by msg_id
  std::uint64_t dropped_answers = 0;
};

Sender::Sender(asio::any_io_executor executor, SessionKeys keys, SenderOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(keys), std::move(options))) {}

Sender::~Sender() {
  state_->stop();
  state_->abandon();
}

asio::awaitable<void> Sender::run(transport::Connection connection) {
  return State::run(state_, std::move(connection));
}

void Sender::stop() {
  state_->stop();
}

void Sender::replace_keys(SessionKeys keys) {
  if (state_->running != nullptr) {
    throw std::logic_error("Sender::replace_keys: a connection is running");
  }
  state_->session =
      session::EncryptedSession(keys.auth_key, keys.server_salt, state_->options.clock);
  if (keys.time_offset_ns) state_->session.set_time_offset_ns(*keys.time_offset_ns);
}

bool Sender::running() const noexcept {
  return state_->running != nullptr;
}

const ConnectionTraffic& Sender::traffic() const noexcept {
  return state_->traffic;
}

asio::awaitable<ReceivedBytes> Sender::invoke_raw(tl::Bytes request, Timeout timeout) {
  return State::call(state_, std::move(request), timeout.value_or(state_->options.call_timeout));
}

asio::awaitable<tl::Bytes> Sender::next_update() {
  return State::next_update(state_);
}

UpdateQueue<tl::Bytes>& Sender::updates() noexcept {
  return state_->updates;
}

session::EncryptedSession& Sender::session() noexcept {
  return state_->session;
}

std::size_t Sender::calls_waiting() const noexcept {
  return state_->queue.size() + state_->in_flight.size();
}

std::uint64_t Sender::dropped_answers() const noexcept {
  return state_->dropped_answers;
}

asio::awaitable<ReceivedBytes> Sender::State::call(std::shared_ptr<State> self, tl::Bytes request,
                                                   std::chrono::milliseconds timeout) {
  if (request.size() < 4 || request.size() % 4 != 0) {
    throw std::invalid_argument("invoke_raw: a request is a boxed TL object");
  }
  const std::uint32_t function_id = load_le32(request.data());
  if (is_refused_service_message(function_id)) {
    throw std::invalid_argument("invoke_raw: " + std::string(tl::constructor_name(function_id)) +
                                " is not a call with an answer of its own");
  }
  if (self->running == nullptr || self->stopping) {
    throw SenderError(SenderError::Kind::not_connected, "not connected to the server");
  }
  auto call = std::make_shared<Call>(self->executor);
  call->function_id = function_id;
  call->service = is_service_function(function_id);
  call->body = std::move(request);
  call->signal.expires_after(timeout);
  self->queue.push_back(call);
  self->wake_writer();

  auto [ec] = co_await call->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->done) {
    if (call->error) std::rethrow_exception(call->error);
    co_return std::move(call->result);
  }
  self->forget(call);
  if (!ec) {
    throw SenderError(SenderError::Kind::timeout,
                      "no answer to " + std::string(tl::constructor_name(function_id)) +
                          " within " + std::to_string(timeout.count()) + " ms");
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<tl::Bytes> Sender::State::next_update(std::shared_ptr<State> self) {
  co_return co_await self->updates.next();
}

void Sender::State::forget(const CallPtr& call) {
  if (call->msg_id != 0) {
    auto it = in_flight.find(call->msg_id);
    if (it != in_flight.end() && it->second == call) in_flight.erase(it);
    call->msg_id = 0;
  }
  std::erase(queue, call);
}

void Sender::State::complete(const CallPtr& call, ReceivedBytes result) {
  forget(call);
  // The request is not sent again: its buffer serves the next large one.
  buffer_pool::give_back(std::move(call->body));
  call->done = true;
  call->result = std::move(result);
  call->signal.cancel();
}

void Sender::State::fail(const CallPtr& call, std::exception_ptr error) {
  forget(call);
  call->done = true;
  call->error = std::move(error);
  call->signal.cancel();
}

void Sender::State::fail_all(std::exception_ptr error) {
  std::vector<CallPtr> calls(queue.begin(), queue.end());
  for (auto& [id, call] : in_flight) calls.push_back(call);
  for (const CallPtr& call : calls) fail(call, error);
  queue.clear();
  in_flight.clear();
}

void Sender::State::stop() {
  stopping = true;
  if (running != nullptr) running->close();
}

void Sender::State::abandon() {
  updates.fail(std::make_exception_ptr(
      SenderError(SenderError::Kind::not_connected, "the sender was destroyed")));
}

asio::awaitable<void> Sender::State::run(std::shared_ptr<State> self,
                                         transport::Connection connection) {
  if (self->running != nullptr) throw std::logic_error("Sender::run: a connection is running");
  self->running = &connection;
  self->stopping = false;
  self->init_sent = false;
  self->traffic = {};

  std::exception_ptr failure;
  try {
    // The first loop to end (all end only by an error) ends the others.
    auto [order, read_error, write_error, ping_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(self->executor, self->read_loop(connection), asio::deferred),
            asio::co_spawn(self->executor, self->write_loop(connection), asio::deferred),
            asio::co_spawn(self->executor, self->ping_loop(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr errors[] = {read_error, write_error, ping_error};
    failure = errors[order[0]];
  } catch (...) {
    failure = std::current_exception();
  }
  connection.close();
  self->running = nullptr;

  const bool stopped = self->stopping;
  const std::string reason =
      stopped ? "the client closed it" : describe(failure, "unknown error", "the connection ended");
  self->fail_all(std::make_exception_ptr(
      SenderError(SenderError::Kind::connection_lost, "connection to the server lost: " + reason)));
  if (stopped) co_return;
  if (!failure) {
    failure = std::make_exception_ptr(
        SenderError(SenderError::Kind::connection_lost, "the connection to the server ended"));
  }
  if (self->options.on_disconnect) self->options.on_disconnect(failure);
  std::rethrow_exception(failure);
}

asio::awaitable<void> Sender::State::read_loop(transport::Connection& connection) {
  for (;;) {
    tl::Bytes packet = co_await connection.receive();
    std::vector<session::Event> events = session.receive(std::move(packet));
    ++traffic.packets_received;
    for (session::Event& event : events) handle(event);
    if (session.has_pending_service()) wake_writer();
  }
}

void Sender::State::handle(session::Event& event) {
  std::visit([this](auto& e) { on(e); }, event);
}

CallPtr Sender::State::find(std::int64_t msg_id) const {
  auto it = in_flight.find(msg_id);
  return it == in_flight.end() ? nullptr : it->second;
}

void Sender::State::on(session::RpcAnswer& e) {
  if (CallPtr call = find(e.req_msg_id)) {
    complete(call, std::move(e.result));
  } else {
    ++dropped_answers;
  }
}

void Sender::State::on(session::RpcErrorAnswer& e) {
  if (CallPtr call = find(e.req_msg_id)) {
    fail(call, std::make_exception_ptr(RpcError(e.error_code, e.error_message)));
  } else {
    ++dropped_answers;
  }
}

void Sender::State::send_again(std::vector<CallPtr> calls) {
  for (const CallPtr& call : calls) forget(call);
  queue.insert(queue.begin(), calls.begin(), calls.end());
  if (!calls.empty()) wake_writer();
}

void Sender::State::on(session::SendAgain& e) {
  std::vector<CallPtr> again;
  for (std::int64_t id : e.msg_ids) {
    CallPtr call = find(id);
    if (!call) continue;
    if (++call->resends > options.max_resends) {
      fail(call, std::make_exception_ptr(SenderError(SenderError::Kind::too_many_resends,
                                                     "the server asked for the request " +
                                                         std::to_string(call->resends) +
                                                         " times; giving up")));
      continue;
    }
    again.push_back(call);
  }
  send_again(std::move(again));
}

void Sender::State::on(session::Refused& e) {
  for (std::int64_t id : e.msg_ids) {
    if (CallPtr call = find(id)) {
      fail(call,
           std::make_exception_ptr(session::SessionError(
               session::SessionError::Kind::rejected,
               "the server refused the request: " + session::describe_bad_msg_code(e.error_code) +
                   " (code " + std::to_string(e.error_code) + ")",
               e.error_code)));
    }
  }
}

void Sender::State::on(session::Update& e) {
  if (is_updates(e.body)) {
    updates.push(std::move(e.body));
  } else {
    ++dropped_answers;
  }
}

void Sender::State::on(session::NewSession&) {
  // The session layer took the new salt; nothing was lost that we must resend.
}

void Sender::State::on(session::SessionRestarted&) {
  // Answers to the old session would be ignored: send everything in flight again.
  std::vector<CallPtr> again;
  for (auto& [id, call] : in_flight) again.push_back(call);
  std::sort(again.begin(), again.end(),
            [](const CallPtr& a, const CallPtr& b) { return a->msg_id < b->msg_id; });
  send_again(std::move(again));
}

// destroy_session_ok/none name the session they answer for, not the request.
void Sender::State::on(session::DestroySessionAnswer& e) {
  CallPtr answered;  // a copy: completing the call erases it from in_flight
  for (const auto& [id, call] : in_flight) {
    if (call->function_id == mt::destroy_session::ID && call->body.size() >= 12 &&
        static_cast<std::int64_t>(load_le64(call->body.data() + 4)) == e.session_id) {
      answered = call;
      break;
    }
  }
  if (answered) {
    complete(answered, {std::move(e.body)});
  } else {
    ++dropped_answers;
  }
}

// destroy_auth_key_ok/none/fail carry nothing: they answer the oldest destroy_auth_key.
void Sender::State::on(session::DestroyAuthKeyAnswer& e) {
  CallPtr oldest;
  for (const auto& [id, call] : in_flight) {
    if (call->function_id == mt::destroy_auth_key::ID && (!oldest || id < oldest->msg_id)) {
      oldest = call;
    }
  }
  if (oldest) {
    complete(oldest, {std::move(e.body)});
  } else {
    ++dropped_answers;
  }
}

asio::awaitable<void> Sender::State::write_loop(transport::Connection& connection) {
  std::optional<SteadyClock::time_point> ack_deadline;
  for (;;) {
    if (queue.empty()) {
      const bool service = session.has_pending_service();
      if (!service) ack_deadline.reset();
      if (service && !ack_deadline) ack_deadline = SteadyClock::now() + options.ack_delay;
      const bool urgent = service && (session.pending_ack_count() >= kUrgentAcks ||
                                      SteadyClock::now() >= *ack_deadline);
      if (!urgent) {
        wake.expires_at(ack_deadline ? *ack_deadline : asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
        continue;
      }
    }

    // As many waiting requests as one packet may carry.
    std::vector<CallPtr> batch;
    std::vector<session::OutgoingMessage> messages;
    std::size_t bytes = 0;
    while (!queue.empty() && batch.size() < options.max_messages_per_packet) {
      const CallPtr& call = queue.front();
      if (!batch.empty() && bytes + call->body.size() > options.max_packet_body) break;
      if (!call->service && !init_sent) {
        call->body =
            wrap_in_init_connection(call->body, options.layer, options.api_id, options.identity);
        init_sent = true;
      }
      bytes += call->body.size();
      batch.push_back(call);
      queue.pop_front();
    }
    for (const CallPtr& call : batch) messages.push_back({call->body, true});

    session::PackedPacket packed = session.pack(messages);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->msg_id = packed.msg_ids[i];
      in_flight[packed.msg_ids[i]] = batch[i];
    }
    ack_deadline.reset();
    ++traffic.packets_sent;
    co_await connection.send(packed.packet);
    buffer_pool::give_back(std::move(packed.packet));
  }
}

asio::awaitable<void> Sender::State::ping_loop() {
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(options.ping_interval);
    co_await timer.async_wait(asio::use_awaitable);

    mt::ping_delay_disconnect ping;
    ping.ping_id = static_cast<std::int64_t>(crypto::random_u64());
    ping.disconnect_delay = options.disconnect_delay;
    try {
      co_await call(shared_from_this(), tl::serialize(ping), options.ping_interval);
    } catch (const SenderError& e) {
      if (e.kind() != SenderError::Kind::timeout) throw;
      throw SenderError(SenderError::Kind::timeout,
                        "no answer to a keep-alive ping within " +
                            std::to_string(options.ping_interval.count()) + " ms");
    }
  }
}

}  // namespace mtproto::sender
