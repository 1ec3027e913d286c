#include "handlers/update_handler.hpp"

#include <string>

#include "handlers/client_messenger.hpp"
#include "handlers/message_handler.hpp"
#include "handlers/you_hander.hpp"
#include "logging.hpp"

namespace sorvanel::handlers::update_handler {
namespace {

namespace asio = boost::asio;

const std::string log_target = logging::target::update_handler;

}  // namespace

bool is_monitored_chat(const Message& message, const std::vector<std::int64_t>& chat_ids) {
  bool watched = false;
  for (const std::int64_t id : chat_ids) watched = watched || id == message.chat.id;
  logging::get(log_target)
      ->debug("{}-{} ChatId:{} Watched?{} ", message.outgoing ? "outgoing" : "incoming",
              mtproto::client::kind_name(message.chat.kind), message.chat.id, watched);
  return watched;
}

asio::awaitable<void> handle_updates(Messenger& client, Database& db, ChatMap chat_map,
                                     const Services& services, std::function<void()> handled) {
  auto log = logging::get(log_target);
  const std::int64_t own_id = co_await client.own_user_id();
  while (true) {
    const std::optional<Message> message = co_await client.next_update();
    if (!message) continue;  // not a new message
    if (message->outgoing) {
      log->debug("out {}({}) ", message->chat.name, message->chat.id);
    } else {
      log->debug("in {}({})", message->chat.name, message->chat.id);
    }
    // A chat that refuses an answer (the account may not post there, the message is gone...)
    // loses that answer only; every other chat is still served.
    try {
      // Routing follows the sender alone: the account's own messages go to the command handler
      // in every chat, which reads them by its command rule.
      if (message->sender && message->sender->id == own_id) {
        co_await you_hander::handle_message(client, *message, own_id, chat_map, db, services);
      } else if (is_monitored_chat(*message, db.get_chat_ids())) {
        co_await message_handler::handle_message(client, *message, db, services);
      } else {
        log->debug("Ignoring update from {}({})", message->chat.name, message->chat.id);
      }
    } catch (const Refusal& e) {
      log->error("No answer to message {} in {}({}): {}", message->id, message->chat.name,
                 message->chat.id, e.what());
    }
    if (handled) handled();
  }
}

asio::awaitable<void> handle_updates(ClientMessenger& client, Database& db, ChatMap chat_map,
                                     const Settings& settings, std::function<void()> handled) {
  const Services services = make_services(settings);
  co_await handle_updates(client, db, std::move(chat_map), services, std::move(handled));
}

}  // namespace sorvanel::handlers::update_handler
