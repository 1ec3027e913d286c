// Paging through the dialog list: each page asks for the dialogs after the last one of the
// previous page (its top message's date and id, and its peer), as messages.getDialogs wants.
#include "mtproto/client/client.hpp"
#include "mtproto/client/client_impl.hpp"
#include "mtproto/client/error.hpp"

namespace mtproto::client {

namespace asio = boost::asio;
namespace api = tl::api;

namespace {

constexpr std::int32_t kPageSize = 100;  // the most messages.getDialogs gives at once
// A bound on the pages of one walk, should a server keep answering with the same page.
constexpr int kMaxPages = 10'000;

}  // namespace

DialogIterator::DialogIterator(std::shared_ptr<ClientImpl> client) : client_(std::move(client)) {}

asio::awaitable<std::size_t> DialogIterator::total() {
  if (!total_ && !done_) co_await fetch_page();
  co_return total_.value_or(yielded_ + buffer_.size());
}

asio::awaitable<std::optional<Dialog>> DialogIterator::next() {
  if (buffer_.empty() && !done_) co_await fetch_page();
  if (buffer_.empty()) co_return std::nullopt;
  Dialog dialog = std::move(buffer_.front());
  buffer_.pop_front();
  ++yielded_;
  co_return dialog;
}

asio::awaitable<void> DialogIterator::fetch_page() {
  api::messages_getDialogs request;
  request.offset_date = offset_date_;
  request.offset_id = offset_id_;
  request.offset_peer = offset_peer_ ? client_->entities().input_peer(*offset_peer_)
                                     : tl::make<api::inputPeerEmpty>();
  request.limit = kPageSize;
  auto answer = co_await client_->invoke(request);

  const std::vector<tl::Ptr<api::Dialog>>* dialogs = nullptr;
  const std::vector<tl::Ptr<api::Message>>* messages = nullptr;
  bool last_page = false;
  if (const auto* all = tl::as<api::messages_dialogs>(answer)) {
    client_->remember(all->users, all->chats);
    dialogs = &all->dialogs;
    messages = &all->messages;
    total_ = all->dialogs.size();
    last_page = true;  // the whole list in one answer
  } else if (const auto* slice = tl::as<api::messages_dialogsSlice>(answer)) {
    client_->remember(slice->users, slice->chats);
    dialogs = &slice->dialogs;
    messages = &slice->messages;
    total_ = static_cast<std::size_t>(std::max(slice->count, 0));
  } else {
    throw ClientError(
        ClientErrorKind::unexpected_answer,
        "unexpected answer to messages.getDialogs: " + std::string(answer->tl_name()));
  }

  std::optional<PeerRef> last_peer;
  std::int32_t last_top = 0;
  std::size_t added = 0;
  for (const auto& d : *dialogs) {
    const auto* dialog = tl::as<api::dialog>(d);
    if (dialog == nullptr) continue;  // folders
    const std::optional<PeerRef> peer = peer_ref(dialog->peer.get());
    if (!peer) continue;
    if (peer->kind == ChatKind::channel && dialog->pts) {
      client_->note_channel_pts(peer->id, *dialog->pts);
    }
    Dialog out;
    out.chat = client_->entities().chat_or_bare(*peer);
    out.unread_count = dialog->unread_count;
    for (const auto& m : *messages) {
      std::optional<Message> message =
          message_from(m.get(), client_->entities(), client_->self_id());
      if (message && message->id == dialog->top_message && message->chat.id == peer->id &&
          message->chat.kind == peer->kind) {
        out.last_message = std::move(message);
        break;
      }
    }
    last_peer = peer;
    last_top = dialog->top_message;
    if (out.last_message) offset_date_ = out.last_message->date;
    buffer_.push_back(std::move(out));
    ++added;
  }
  ++pages_;
  const bool no_progress = last_peer && offset_peer_ == last_peer && offset_id_ == last_top;
  if (last_page || added == 0 || no_progress || pages_ >= kMaxPages ||
      (total_ && yielded_ + buffer_.size() >= *total_)) {
    done_ = true;
    co_return;
  }
  offset_id_ = last_top;
  offset_peer_ = last_peer;
}

}  // namespace mtproto::client
