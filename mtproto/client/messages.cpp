// Sending, editing and fetching messages.
#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/client/sending.hpp"
#include "mtproto/crypto/random.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

// How to address `chat`: its own access hash when it carries one, else what the cache knows.
tl::Ptr<api::InputPeer> input_peer_of(ClientImpl& client, const Chat& chat) {
  if (chat.kind == ChatKind::user && (chat.self || chat.id == client.self_id())) {
    return tl::make<api::inputPeerSelf>();
  }
  if (chat.kind == ChatKind::user && chat.has_access_hash) {
    auto input = tl::make<api::inputPeerUser>();
    input->user_id = chat.id;
    input->access_hash = chat.access_hash;
    return input;
  }
  if (chat.kind == ChatKind::channel && chat.has_access_hash) {
    auto input = tl::make<api::inputPeerChannel>();
    input->channel_id = chat.id;
    input->access_hash = chat.access_hash;
    return input;
  }
  return client.entities().input_peer({chat.kind, chat.id});
}

// The message among the updates that answered a send with `random_id`.
std::optional<Message> sent_message(ClientImpl& client, const FullUpdates& updates,
                                    std::int64_t random_id) {
  std::optional<std::int32_t> id;
  for (const auto& update : updates.updates) {
    if (const auto* m = tl::as<api::updateMessageID>(update)) {
      if (m->random_id == random_id) id = m->id;
    }
  }
  for (const auto& update : updates.updates) {
    const api::Message* message = nullptr;
    if (!update) continue;
    switch (update->constructor_id()) {
      case api::updateNewMessage::ID:
        message = static_cast<const api::updateNewMessage&>(*update).message.get();
        break;
      case api::updateNewChannelMessage::ID:
        message = static_cast<const api::updateNewChannelMessage&>(*update).message.get();
        break;
      default:
        continue;
    }
    std::optional<Message> built = message_from(message, client.entities(), client.self_id());
    if (built && (!id || built->id == *id)) return built;
  }
  return std::nullopt;
}

Message take_sent(ClientImpl& client, tl::Ptr<api::Updates> answer, const Chat& chat,
                  std::int64_t random_id, const SentRequest& request, std::string_view method) {
  const std::string form(answer ? answer->tl_name() : "nothing");
  FullUpdates full = client.full_updates(std::move(answer), &request);
  std::optional<Message> sent = sent_message(client, full, random_id);
  client.absorb_result(std::move(full));
  if (!sent) {
    throw ClientError(ClientErrorKind::unexpected_answer,
                      "the answer to " + std::string(method) + " holds no message: " + form);
  }
  // A short answer carries no chats: a chat the cache has not seen is the caller's record.
  if (!client.entities().find({chat.kind, chat.id}) && sent->chat.kind == chat.kind &&
      sent->chat.id == chat.id) {
    sent->chat = chat;
  }
  client.note_own_message(sent->chat.id, sent->id);
  return std::move(*sent);
}

asio::awaitable<Message> Client::send_message(const Chat& chat, std::string text,
                                              std::optional<std::int32_t> reply_to) {
  api::messages_sendMessage request;
  request.peer = input_peer_of(*impl_, chat);
  request.message = text;
  request.random_id = static_cast<std::int64_t>(crypto::random_u64());
  if (reply_to) {
    auto reply = tl::make<api::inputReplyToMessage>();
    reply->reply_to_msg_id = *reply_to;
    request.reply_to = std::move(reply);
  }
  auto answer = co_await impl_->invoke(request);
  const SentRequest sent{{chat.kind, chat.id}, text, reply_to};
  co_return take_sent(*impl_, std::move(answer), chat, request.random_id, sent,
                      "messages.sendMessage");
}

asio::awaitable<void> Client::edit_message(const Chat& chat, std::int32_t message_id,
                                           std::string text) {
  api::messages_editMessage request;
  request.peer = input_peer_of(*impl_, chat);
  request.id = message_id;
  request.message = std::move(text);
  auto answer = co_await impl_->invoke(request);
  impl_->absorb_result(impl_->full_updates(std::move(answer)));
}

asio::awaitable<std::optional<Message>> Client::get_message(const Chat& chat, std::int32_t id) {
  auto wanted = tl::make<api::inputMessageID>();
  wanted->id = id;
  tl::Ptr<api::messages_Messages> answer;
  if (chat.kind == ChatKind::channel) {
    api::channels_getMessages request;
    if (chat.has_access_hash) {
      auto channel = tl::make<api::inputChannel>();
      channel->channel_id = chat.id;
      channel->access_hash = chat.access_hash;
      request.channel = std::move(channel);
    } else {
      request.channel = impl_->entities().input_channel(chat.id);
    }
    request.id.push_back(std::move(wanted));
    answer = co_await impl_->invoke(request);
  } else {
    api::messages_getMessages request;
    request.id.push_back(std::move(wanted));
    answer = co_await impl_->invoke(request);
  }
  const std::vector<tl::Ptr<api::Message>>* messages = nullptr;
  if (const auto* m = tl::as<api::messages_messages>(answer)) {
    impl_->remember(m->users, m->chats);
    messages = &m->messages;
  } else if (const auto* s = tl::as<api::messages_messagesSlice>(answer)) {
    impl_->remember(s->users, s->chats);
    messages = &s->messages;
  } else if (const auto* c = tl::as<api::messages_channelMessages>(answer)) {
    impl_->remember(c->users, c->chats);
    messages = &c->messages;
  }
  if (messages == nullptr) co_return std::nullopt;
  for (const auto& m : *messages) {
    std::optional<Message> built = message_from(m.get(), impl_->entities(), impl_->self_id());
    if (built && built->id == id) co_return built;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Message>> Client::get_reply_to_message(const Message& message) {
  if (!message.reply_to_id) co_return std::nullopt;
  std::optional<Message> replied = co_await get_message(message.chat, *message.reply_to_id);
  co_return replied;
}

}  // namespace mtproto::client
