// TL decode and encode of a large messages.dialogsSlice (the answer to
// messages.getDialogs that start-up walks through), in objects per second.
//
// Peers in the same run show what the codec costs over the bare minimum: a memcpy of
// the same bytes, and a raw pass that reads every 32-bit word through the bounded
// reader (no objects, no allocation).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "mtproto/tl/tl.hpp"

namespace {

namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;

constexpr int kDialogs = 500;
constexpr int kUsers = 300;
constexpr int kChats = 200;

// Counts the TL objects built, so the figures are per object rather than per dialog.
struct Builder {
  std::size_t objects = 0;

  template <class T>
  tl::Ptr<T> make() {
    ++objects;
    return tl::make<T>();
  }

  tl::Ptr<api::Peer> peer(int i) {
    if (i % 5 < 3) {
      auto p = make<api::peerUser>();
      p->user_id = 1000 + i % kUsers;
      return p;
    }
    auto p = make<api::peerChannel>();
    p->channel_id = 5000 + i % kChats;
    return p;
  }

  tl::Ptr<api::Dialog> dialog(int i) {
    auto d = make<api::dialog>();
    d->pinned = i < 5;
    d->peer = peer(i);
    d->top_message = 100000 + i;
    d->read_inbox_max_id = 99990 + i;
    d->read_outbox_max_id = 99980 + i;
    d->unread_count = i % 7;
    auto settings = make<api::peerNotifySettings>();
    settings->show_previews = true;
    settings->mute_until = i % 3 == 0 ? 0x7fffffff : 0;
    d->notify_settings = std::move(settings);
    if (i % 4 == 0) d->pts = 12345 + i;
    return d;
  }

  tl::Ptr<api::Message> message(int i) {
    auto m = make<api::message>();
    m->out = i % 2 == 0;
    m->id = 100000 + i;
    m->from_id = peer(i + 1);
    m->peer_id = peer(i);
    m->date = 1700000000 + i;
    m->message = "Message number " + std::to_string(i) +
                 " with a line of ordinary text, as most dialogs end with one.";
    if (i % 3 == 0) {
      m->entities.emplace();
      auto bold = make<api::messageEntityBold>();
      bold->offset = 0;
      bold->length = 7;
      m->entities->push_back(std::move(bold));
      auto url = make<api::messageEntityTextUrl>();
      url->offset = 8;
      url->length = 6;
      url->url = "https://example.org/" + std::to_string(i);
      m->entities->push_back(std::move(url));
    }
    if (i % 5 == 0) m->media = make<api::messageMediaEmpty>();
    return m;
  }

  tl::Ptr<api::User> user(int i) {
    auto u = make<api::user>();
    u->contact = i % 2 == 0;
    u->id = 1000 + i;
    u->access_hash = 0x1234567890abcdef + i;
    u->first_name = "First" + std::to_string(i);
    u->last_name = "Last";
    u->username = "user_" + std::to_string(i);
    auto photo = make<api::userProfilePhoto>();
    photo->photo_id = 7000000 + i;
    photo->stripped_thumb = tl::Bytes(40, static_cast<std::uint8_t>(i));
    photo->dc_id = 2;
    u->photo = std::move(photo);
    auto status = make<api::userStatusOnline>();
    status->expires = 1700000100;
    u->status = std::move(status);
    return u;
  }

  tl::Ptr<api::Chat> chat(int i) {
    auto c = make<api::channel>();
    c->megagroup = i % 2 == 0;
    c->id = 5000 + i;
    c->access_hash = 0x0fedcba987654321 + i;
    c->title = "Channel " + std::to_string(i);
    c->username = "channel_" + std::to_string(i);
    c->photo = make<api::chatPhotoEmpty>();
    c->date = 1600000000 + i;
    c->participants_count = 100 + i;
    return c;
  }

  api::messages_dialogsSlice slice() {
    api::messages_dialogsSlice s;
    ++objects;
    s.count = 5000;
    for (int i = 0; i < kDialogs; ++i) s.dialogs.push_back(dialog(i));
    for (int i = 0; i < kDialogs; ++i) s.messages.push_back(message(i));
    for (int i = 0; i < kChats; ++i) s.chats.push_back(chat(i));
    for (int i = 0; i < kUsers; ++i) s.users.push_back(user(i));
    return s;
  }
};

struct Sample {
  Sample() {
    Builder b;
    slice = b.slice();
    objects = b.objects;
    bytes = tl::serialize(slice);
  }
  api::messages_dialogsSlice slice;
  std::size_t objects = 0;
  tl::Bytes bytes;
};

const Sample& sample() {
  static const Sample s;
  return s;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample().objects));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sample().bytes.size()));
  state.counters["objects"] = static_cast<double>(sample().objects);
  state.counters["bytes"] = static_cast<double>(sample().bytes.size());
}

void BM_Decode(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  for (auto _ : state) {
    auto result = tl::read_result<api::messages_getDialogs>(bytes);
    benchmark::DoNotOptimize(result.get());
  }
  report(state);
}

void BM_Encode(benchmark::State& state) {
  const auto& slice = sample().slice;
  for (auto _ : state) {
    tl::Writer w(sample().bytes.size());
    slice.write(w);
    benchmark::DoNotOptimize(w.data().data());
  }
  report(state);
}

// Peer: copying the same bytes.
void BM_PeerMemcpy(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  tl::Bytes copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  report(state);
}

// Peer: one bounded read of every 32-bit word, the floor of any decoder.
void BM_PeerRawReader(benchmark::State& state) {
  const tl::Bytes& bytes = sample().bytes;
  for (auto _ : state) {
    tl::Reader r(bytes);
    std::uint32_t sum = 0;
    while (r.remaining() >= 4) sum += r.read_u32();
    benchmark::DoNotOptimize(sum);
  }
  report(state);
}

BENCHMARK(BM_Decode);
BENCHMARK(BM_Encode);
BENCHMARK(BM_PeerMemcpy);
BENCHMARK(BM_PeerRawReader);

}  // namespace

BENCHMARK_MAIN();
