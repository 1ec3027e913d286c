#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "db.hpp"
#include "handlers/client_messenger.hpp"
#include "handlers/messenger.hpp"
#include "handlers/services.hpp"
#include "settings.hpp"

// The program's steady state: the updates of the signed-in account, one after another.
namespace sorvanel::handlers::update_handler {

// True when the message's chat is among `chat_ids`.
bool is_monitored_chat(const Message& message, const std::vector<std::int64_t>& chat_ids);

// Takes the updates one by one for the rest of the run: the account's own messages go to the
// command handler (in every chat; it reads them by its command rule), other people's messages
// in watched chats go to the watched-chat handler, everything else is dropped. The watched
// chats are read afresh for every message.
// When Telegram refuses an answer (Refusal), that is logged and the loop goes on.
// Never returns normally: it ends by throwing the first error of the update stream or of a
// handler. Cancelling the awaiting coroutine abandons the running handler and stops its work.
// `handled` is called after each message, once its handler has finished.
boost::asio::awaitable<void> handle_updates(Messenger& client, Database& db, ChatMap chat_map,
                                            const Services& services,
                                            std::function<void()> handled = {});

// The same over the connected client, with the real Fabric and transcription of `settings`.
// `client`, `db` and `settings` must outlive the loop.
boost::asio::awaitable<void> handle_updates(ClientMessenger& client, Database& db, ChatMap chat_map,
                                            const Settings& settings,
                                            std::function<void()> handled = {});

}  // namespace sorvanel::handlers::update_handler
