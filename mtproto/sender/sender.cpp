#include "mtproto/sender/sender.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "mtproto/crypto/random.hpp"
#include "mtproto/sender/connection_init.hpp"
#include "mtproto/session/error.hpp"
#include "mtproto/tl/generated/mt.hpp"

namespace mtproto::sender {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;

namespace {

// Stand-alone acknowledgements go out at once when this many are owed.
constexpr std::size_t kUrgentAcks = 16;

std::string describe(const std::exception_ptr& error) {
  if (!error) return "the connection ended";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Throws operation_aborted when the awaiting coroutine was cancelled: waits on our signal
// timers end the same way whether they were woken or cancelled.
asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

bool is_updates(const tl::Bytes& body) {
  if (body.size() < 4) return false;
  const tl::ConstructorInfo* info = tl::find_constructor(crypto::load_le32(body.data()));
  return info != nullptr && tl::type_name(info->type) == "Updates";
}

}  // namespace

bool is_service_function(std::uint32_t id) {
  namespace mt = tl::mt;
  switch (id) {
    case mt::ping::ID:
    case mt::ping_delay_disconnect::ID:
    case mt::get_future_salts::ID:
    case mt::destroy_session::ID:
    case mt::destroy_auth_key::ID:
    case mt::rpc_drop_answer::ID:
    case mt::msgs_state_req::ID:
    case mt::msg_resend_req::ID:
    case mt::req_pq_multi::ID:
    case mt::req_DH_params::ID:
    case mt::set_client_DH_params::ID:
      return true;
    default:
      return false;
  }
}

struct Sender::Call {
  explicit Call(asio::any_io_executor executor) : signal(std::move(executor)) {
    signal.expires_at(asio::steady_timer::time_point::max());
  }
  tl::Bytes body;
  bool service = false;
  std::int64_t msg_id = 0;  // while in flight
  int resends = 0;
  bool done = false;
  tl::Bytes result;
  std::exception_ptr error;
  asio::steady_timer signal;  // cancelled when done
};

Sender::Sender(asio::any_io_executor executor, SessionKeys keys, SenderOptions options)
    : executor_(executor),
      options_(std::move(options)),
      session_(keys.auth_key, keys.server_salt, options_.clock),
      updates_(executor, options_.max_updates),
      wake_(executor) {
  session_.set_time_offset_ns(keys.time_offset_ns);
}

Sender::~Sender() = default;

void Sender::wake_writer() {
  wake_.cancel();
}

asio::awaitable<tl::Bytes> Sender::invoke_raw(tl::Bytes request) {
  if (request.size() < 4 || request.size() % 4 != 0) {
    throw std::invalid_argument("invoke_raw: a request is a boxed TL object");
  }
  if (connection_ == nullptr || stopping_) {
    throw SenderError(SenderError::Kind::not_connected, "not connected to the server");
  }
  auto call = std::make_shared<Call>(executor_);
  call->service = is_service_function(crypto::load_le32(request.data()));
  call->body = std::move(request);
  queue_.push_back(call);
  wake_writer();

  co_await call->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!call->done) {
    forget(call);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (call->error) std::rethrow_exception(call->error);
  co_return std::move(call->result);
}

void Sender::forget(const CallPtr& call) {
  if (call->msg_id != 0) {
    auto it = in_flight_.find(call->msg_id);
    if (it != in_flight_.end() && it->second == call) in_flight_.erase(it);
    call->msg_id = 0;
  }
  std::erase(queue_, call);
}

void Sender::complete(const CallPtr& call, tl::Bytes result) {
  forget(call);
  call->done = true;
  call->result = std::move(result);
  call->signal.cancel();
}

void Sender::fail(const CallPtr& call, std::exception_ptr error) {
  forget(call);
  call->done = true;
  call->error = std::move(error);
  call->signal.cancel();
}

void Sender::fail_all(std::exception_ptr error) {
  std::vector<CallPtr> calls(queue_.begin(), queue_.end());
  for (auto& [id, call] : in_flight_) calls.push_back(call);
  for (const CallPtr& call : calls) fail(call, error);
  queue_.clear();
  in_flight_.clear();
}

void Sender::stop() {
  stopping_ = true;
  if (connection_ != nullptr) connection_->close();
}

asio::awaitable<void> Sender::run(transport::Connection connection) {
  if (connection_ != nullptr) throw std::logic_error("Sender::run: a connection is running");
  connection_ = &connection;
  stopping_ = false;
  init_sent_ = false;

  std::exception_ptr failure;
  try {
    // The first loop to end (all end only by an error) ends the others.
    auto [order, read_error, write_error, ping_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor_, read_loop(connection), asio::deferred),
            asio::co_spawn(executor_, write_loop(connection), asio::deferred),
            asio::co_spawn(executor_, ping_loop(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr errors[] = {read_error, write_error, ping_error};
    failure = errors[order[0]];
  } catch (...) {
    failure = std::current_exception();
  }
  connection.close();
  connection_ = nullptr;

  const bool stopped = stopping_;
  const std::string reason = stopped ? "the client closed it" : describe(failure);
  fail_all(std::make_exception_ptr(
      SenderError(SenderError::Kind::connection_lost, "connection to the server lost: " + reason)));
  if (stopped) co_return;
  if (!failure) {
    failure = std::make_exception_ptr(
        SenderError(SenderError::Kind::connection_lost, "the connection to the server ended"));
  }
  if (options_.on_disconnect) options_.on_disconnect(failure);
  std::rethrow_exception(failure);
}

asio::awaitable<void> Sender::read_loop(transport::Connection& connection) {
  for (;;) {
    const tl::Bytes packet = co_await connection.receive();
    std::vector<session::Event> events = session_.receive(packet);
    for (session::Event& event : events) handle(event);
    if (session_.has_pending_service()) wake_writer();
  }
}

void Sender::handle(session::Event& event) {
  auto find = [this](std::int64_t msg_id) -> CallPtr {
    auto it = in_flight_.find(msg_id);
    return it == in_flight_.end() ? nullptr : it->second;
  };
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, session::RpcAnswer>) {
          if (CallPtr call = find(e.req_msg_id)) {
            complete(call, std::move(e.result));
          } else {
            ++dropped_answers_;
          }
        } else if constexpr (std::is_same_v<E, session::RpcErrorAnswer>) {
          if (CallPtr call = find(e.req_msg_id)) {
            fail(call, std::make_exception_ptr(RpcError(e.error_code, e.error_message)));
          } else {
            ++dropped_answers_;
          }
        } else if constexpr (std::is_same_v<E, session::SendAgain>) {
          std::vector<CallPtr> again;
          for (std::int64_t id : e.msg_ids) {
            CallPtr call = find(id);
            if (!call) continue;
            if (++call->resends > options_.max_resends) {
              fail(call, std::make_exception_ptr(SenderError(SenderError::Kind::too_many_resends,
                                                             "the server asked for the request " +
                                                                 std::to_string(call->resends) +
                                                                 " times; giving up")));
              continue;
            }
            forget(call);
            again.push_back(call);
          }
          queue_.insert(queue_.begin(), again.begin(), again.end());
          if (!again.empty()) wake_writer();
        } else if constexpr (std::is_same_v<E, session::Refused>) {
          for (std::int64_t id : e.msg_ids) {
            if (CallPtr call = find(id)) {
              fail(call, std::make_exception_ptr(session::SessionError(
                             session::SessionError::Kind::rejected,
                             "the server refused the request: " +
                                 session::describe_bad_msg_code(e.error_code) + " (code " +
                                 std::to_string(e.error_code) + ")",
                             e.error_code)));
            }
          }
        } else if constexpr (std::is_same_v<E, session::Update>) {
          if (is_updates(e.body)) {
            updates_.push(std::move(e.body));
          } else {
            ++dropped_answers_;
          }
        } else if constexpr (std::is_same_v<E, session::SessionRestarted>) {
          // Answers to the old session would be ignored: send everything in flight again.
          std::vector<CallPtr> again;
          for (auto& [id, call] : in_flight_) again.push_back(call);
          std::sort(again.begin(), again.end(),
                    [](const CallPtr& a, const CallPtr& b) { return a->msg_id < b->msg_id; });
          for (const CallPtr& call : again) forget(call);
          queue_.insert(queue_.begin(), again.begin(), again.end());
          if (!again.empty()) wake_writer();
        } else {
          static_assert(std::is_same_v<E, session::NewSession>);
          // The session layer took the new salt; nothing was lost that we must resend.
        }
      },
      event);
}

asio::awaitable<void> Sender::write_loop(transport::Connection& connection) {
  std::optional<Clock::time_point> ack_deadline;
  for (;;) {
    if (queue_.empty()) {
      const bool service = session_.has_pending_service();
      if (!service) ack_deadline.reset();
      if (service && !ack_deadline) ack_deadline = Clock::now() + options_.ack_delay;
      const bool urgent =
          service && (session_.pending_ack_count() >= kUrgentAcks || Clock::now() >= *ack_deadline);
      if (!urgent) {
        if (ack_deadline) {
          wake_.expires_at(*ack_deadline);
        } else {
          wake_.expires_at(asio::steady_timer::time_point::max());
        }
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await throw_if_cancelled();
        continue;
      }
    }

    // As many waiting requests as one packet may carry.
    std::vector<CallPtr> batch;
    std::vector<session::OutgoingMessage> messages;
    std::size_t bytes = 0;
    while (!queue_.empty() && batch.size() < options_.max_messages_per_packet) {
      const CallPtr& call = queue_.front();
      if (!batch.empty() && bytes + call->body.size() > options_.max_packet_body) break;
      if (!call->service && !init_sent_) {
        call->body =
            wrap_in_init_connection(call->body, options_.layer, options_.api_id, options_.identity);
        init_sent_ = true;
      }
      bytes += call->body.size();
      batch.push_back(call);
      queue_.pop_front();
    }
    for (const CallPtr& call : batch) messages.push_back({call->body, true});

    session::PackedPacket packed = session_.pack(messages);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i]->msg_id = packed.msg_ids[i];
      in_flight_[packed.msg_ids[i]] = batch[i];
    }
    ack_deadline.reset();
    co_await connection.send(packed.packet);
  }
}

asio::awaitable<void> Sender::ping_loop() {
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(options_.ping_interval);
    co_await timer.async_wait(asio::use_awaitable);

    tl::mt::ping_delay_disconnect ping;
    ping.ping_id = static_cast<std::int64_t>(crypto::random_u64());
    ping.disconnect_delay = options_.disconnect_delay;
    asio::steady_timer deadline(executor_);
    deadline.expires_after(options_.ping_interval);
    auto outcome = co_await (invoke(ping) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      throw SenderError(SenderError::Kind::timeout,
                        "no answer to a keep-alive ping within " +
                            std::to_string(options_.ping_interval.count()) + " ms");
    }
  }
}

}  // namespace mtproto::sender
