// The update state machine against the cases of the official updates page: updates in order,
// duplicates, gaps that fill in time and gaps that do not, updates held beyond a difference,
// updatesTooLong, updateChannelTooLong, difference slices and differenceTooLong, channel
// differences with `final`, the pause at the queue limit, the quiet link, a reconnection, a
// restart from a saved state, and the state a save may keep while messages are still in hand;
// and the full form every Updates takes before the box.
#include "mtproto/client/update_box.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace mtproto::client;
using namespace std::chrono_literals;
namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;
using Box = UpdateBox;

constexpr std::int64_t kSomeone = 300;
constexpr std::int64_t kSomeChannel = 7000;
const Box::TimePoint t0{};

tl::Ptr<api::Message> message(std::int32_t id, std::string text, std::int64_t channel = 0,
                              std::int32_t date = 1000) {
  auto m = tl::make<api::message>();
  m->id = id;
  m->message = std::move(text);
  m->date = date;
  if (channel != 0) {
    auto peer = tl::make<api::peerChannel>();
    peer->channel_id = channel;
    m->peer_id = std::move(peer);
  } else {
    auto peer = tl::make<api::peerUser>();
    peer->user_id = kSomeone;
    m->peer_id = std::move(peer);
  }
  return m;
}

tl::Ptr<api::Update> new_message(std::int32_t pts, std::string text, std::int32_t count = 1) {
  auto u = tl::make<api::updateNewMessage>();
  u->message = message(pts, std::move(text));
  u->pts = pts;
  u->pts_count = count;
  return u;
}

tl::Ptr<api::Update> channel_message(std::int32_t pts, std::string text) {
  auto u = tl::make<api::updateNewChannelMessage>();
  u->message = message(pts, std::move(text), kSomeChannel);
  u->pts = pts;
  u->pts_count = 1;
  return u;
}

tl::Ptr<api::Updates> single(tl::Ptr<api::Update> update) {
  auto s = tl::make<api::updateShort>();
  s->update = std::move(update);
  s->date = 1000;
  return s;
}

tl::Ptr<api::Updates> container(std::vector<tl::Ptr<api::Update>> updates, std::int32_t seq) {
  auto u = tl::make<api::updates>();
  u->updates = std::move(updates);
  u->seq = seq;
  u->date = 1000;
  return u;
}

tl::Ptr<api::Updates> channel_too_long(std::optional<std::int32_t> pts) {
  auto t = tl::make<api::updateChannelTooLong>();
  t->channel_id = kSomeChannel;
  t->pts = pts;
  return single(std::move(t));
}

tl::Ptr<api::updates_state> state(std::int32_t pts) {
  auto s = tl::make<api::updates_state>();
  s->pts = pts;
  s->qts = 0;
  s->date = 2000;
  s->seq = 1;
  return s;
}

tl::Ptr<api::updates_Difference> difference(std::vector<std::pair<std::string, std::int32_t>> texts,
                                            std::int32_t pts, bool slice = false) {
  std::vector<tl::Ptr<api::Message>> messages;
  std::int32_t id = 1;
  for (auto& [text, date] : texts) messages.push_back(message(id++, text, 0, date));
  if (slice) {
    auto d = tl::make<api::updates_differenceSlice>();
    d->new_messages = std::move(messages);
    d->intermediate_state = state(pts);
    return d;
  }
  auto d = tl::make<api::updates_difference>();
  d->new_messages = std::move(messages);
  d->state = state(pts);
  return d;
}

std::vector<std::string> texts(const std::vector<Box::NewMessage>& out) {
  std::vector<std::string> result;
  for (const Box::NewMessage& m : out) {
    result.push_back(tl::as<api::message>(m.message.get())->message);
  }
  return result;
}

Box ready_box(std::size_t queue_limit = 100) {
  Box box(Box::Options{queue_limit, 500ms, 15min}, t0);
  box.reset(100, 0, 1000, 1, t0);
  return box;
}

std::vector<std::string> push(Box& box, tl::Ptr<api::Updates> updates, Box::TimePoint at = t0) {
  return texts(box.process(full_form(std::move(updates)), Box::Origin::server, {}, at));
}

bool asks_account(const Box& box, std::int32_t pts) {
  const auto request = box.next_request();
  const auto* account = request ? std::get_if<Box::AccountDifference>(&*request) : nullptr;
  return account != nullptr && account->pts == pts;
}

bool asks_channel(const Box& box, std::int32_t pts) {
  const auto request = box.next_request();
  const auto* channel = request ? std::get_if<Box::ChannelDifference>(&*request) : nullptr;
  return channel != nullptr && channel->channel_id == kSomeChannel && channel->pts == pts;
}

TEST(UpdateAdaptor, EveryFormBecomesTheFullOne) {
  const api::message* m = nullptr;
  auto only_message = [&](const FullUpdates& full) {
    m = nullptr;
    if (full.updates.size() != 1) return 0;
    const auto* n = tl::as<api::updateNewMessage>(full.updates[0]);
    if (n == nullptr) return 0;
    m = tl::as<api::message>(n->message);
    return n->pts * 100 + n->pts_count;
  };

  auto in_private = tl::make<api::updateShortMessage>();
  in_private->id = 5;
  in_private->user_id = kSomeone;
  in_private->message = "hi";
  in_private->pts = 101;
  in_private->pts_count = 1;
  in_private->date = 1000;
  FullUpdates full = full_form(std::move(in_private));
  EXPECT_EQ(only_message(full), 10101);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tl::as<api::peerUser>(m->peer_id)->user_id, kSomeone);
  EXPECT_EQ(m->from_id, nullptr) << "the sender follows from `out`";
  EXPECT_EQ(m->message, "hi");
  EXPECT_EQ(full.date, 1000);
  EXPECT_EQ(full.seq, 0);

  auto in_group = tl::make<api::updateShortChatMessage>();
  in_group->id = 6;
  in_group->chat_id = 50;
  in_group->from_id = kSomeone;
  in_group->pts = 102;
  in_group->pts_count = 1;
  full = full_form(std::move(in_group));
  EXPECT_EQ(only_message(full), 10201);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tl::as<api::peerChat>(m->peer_id)->chat_id, 50);
  EXPECT_EQ(tl::as<api::peerUser>(m->from_id)->user_id, kSomeone);

  // The short answer to a send: the request gives the rest; without it the id stays.
  auto sent_answer = [] {
    auto sent = tl::make<api::updateShortSentMessage>();
    sent->out = true;
    sent->id = 7;
    sent->pts = 103;
    sent->pts_count = 1;
    sent->date = 1001;
    return sent;
  };
  const SentRequest request{{ChatKind::user, kSomeone}, "answer", 5};
  full = full_form(sent_answer(), &request);
  EXPECT_EQ(only_message(full), 10301);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->out);
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->message, "answer");
  EXPECT_EQ(tl::as<api::messageReplyHeader>(m->reply_to)->reply_to_msg_id, 5);
  full = full_form(sent_answer());
  ASSERT_EQ(full.updates.size(), 1u);
  const auto* bare = tl::as<api::updateNewMessage>(full.updates[0]);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(tl::as<api::messageEmpty>(bare->message)->id, 7);
  EXPECT_EQ(bare->pts, 103);

  std::vector<tl::Ptr<api::Update>> two;
  two.push_back(new_message(104, "a"));
  two.push_back(new_message(105, "b"));
  full = full_form(container(std::move(two), 9));
  EXPECT_EQ(full.updates.size(), 2u);
  EXPECT_EQ(full.seq_start, 9);
  EXPECT_EQ(full.seq, 9);
  EXPECT_TRUE(full_form(tl::make<api::updatesTooLong>()).too_long);
}

TEST(UpdateBox, InOrderDuplicatesAndGapsThatFillInTime) {
  Box box = ready_box();
  EXPECT_EQ(push(box, single(new_message(101, "one"))), std::vector<std::string>{"one"});
  EXPECT_TRUE(push(box, single(new_message(101, "one again"))).empty());
  // 103 comes before 102: it waits, and 102 brings both, in order.
  EXPECT_TRUE(push(box, single(new_message(103, "three"))).empty());
  EXPECT_EQ(box.deadline(), t0 + 500ms);
  EXPECT_EQ(push(box, single(new_message(102, "two"))), (std::vector<std::string>{"two", "three"}));
  EXPECT_FALSE(box.next_request());
  EXPECT_EQ(box.state().pts, 103);
  // A container: seq in order, its updates applied one by one.
  std::vector<tl::Ptr<api::Update>> two;
  two.push_back(new_message(104, "four"));
  two.push_back(new_message(105, "five"));
  EXPECT_EQ(push(box, container(std::move(two), 2)), (std::vector<std::string>{"four", "five"}));
  std::vector<tl::Ptr<api::Update>> old;
  old.push_back(new_message(106, "seen seq"));
  EXPECT_TRUE(push(box, container(std::move(old), 2)).empty()) << "a seq already applied";
}

TEST(UpdateBox, GapsThatDoNotFillAreFetchedAsADifference) {
  Box box = ready_box();
  EXPECT_TRUE(push(box, single(new_message(103, "three"))).empty());
  box.check_deadlines(t0 + 400ms);
  EXPECT_FALSE(box.next_request()) << "still waiting for the gap to fill";
  box.check_deadlines(t0 + 500ms);
  ASSERT_TRUE(asks_account(box, 100));
  const auto out = box.apply_difference(difference({{"two", 1000}, {"three", 1000}}, 103), {}, t0);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"two", "three"}));
  EXPECT_FALSE(box.next_request());
  EXPECT_EQ(box.state().pts, 103);
  // The held update is gone with the gap: it does not come a second time.
  EXPECT_TRUE(push(box, single(new_message(104, "four"))).size() == 1);

  // A seq gap and updatesTooLong ask for the difference at once.
  Box seq = ready_box();
  std::vector<tl::Ptr<api::Update>> ahead;
  ahead.push_back(new_message(101, "one"));
  EXPECT_TRUE(push(seq, container(std::move(ahead), 5)).empty());
  EXPECT_TRUE(asks_account(seq, 100));
  Box too_long = ready_box();
  EXPECT_TRUE(push(too_long, tl::make<api::updatesTooLong>()).empty());
  EXPECT_TRUE(asks_account(too_long, 100));
}

TEST(UpdateBox, HeldUpdatesBeyondADifferenceFollowIt) {
  // From pts 100, 101 never comes: the updates at `held` wait, then the difference (in one
  // answer, or a slice to 103 and the rest) ends at `state`.
  struct Case {
    const char* what;
    std::vector<std::int32_t> held;
    std::int32_t state;
    bool sliced;
    std::vector<std::string> out;  // once the difference is complete
    std::int32_t pts;              // afterwards
  };
  const Case cases[] = {
      {"covered by the difference", {102, 103}, 103, false, {"d101", "d102", "d103"}, 103},
      {"right after its state",
       {104, 105},
       103,
       false,
       {"d101", "d102", "d103", "h104", "h105"},
       105},
      {"covered and beyond", {103, 104}, 103, false, {"d101", "d102", "d103", "h104"}, 104},
      {"after the last slice", {105}, 104, true, {"d101", "d102", "d103", "d104", "h105"}, 105},
      {"a gap beyond it still", {106}, 104, false, {"d101", "d102", "d103", "d104"}, 104},
  };
  for (const Case& c : cases) {
    Box box = ready_box();
    for (const std::int32_t pts : c.held) {
      EXPECT_TRUE(push(box, single(new_message(pts, "h" + std::to_string(pts)))).empty()) << c.what;
    }
    box.check_deadlines(t0 + 500ms);
    ASSERT_TRUE(asks_account(box, 100)) << c.what;
    std::vector<std::pair<std::string, std::int32_t>> brought;
    for (std::int32_t pts = 101; pts <= c.state; ++pts) {
      brought.push_back({"d" + std::to_string(pts), 1000});
    }
    std::vector<std::string> got;
    if (c.sliced) {
      std::vector<std::pair<std::string, std::int32_t>> rest(brought.begin() + 3, brought.end());
      brought.resize(3);
      got = texts(box.apply_difference(difference(brought, 103, true), {}, t0 + 600ms));
      ASSERT_TRUE(asks_account(box, 103)) << c.what;
      EXPECT_EQ(got.size(), 3u) << c.what << ": nothing held is applied before the last slice";
      for (const std::string& text :
           texts(box.apply_difference(difference(rest, c.state), {}, t0 + 700ms))) {
        got.push_back(text);
      }
    } else {
      got = texts(box.apply_difference(difference(brought, c.state), {}, t0 + 600ms));
    }
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_EQ(box.state().pts, c.pts) << c.what;
    EXPECT_FALSE(box.next_request()) << c.what;
  }

  // Still beyond the difference: held again for a gap of its own, filled by a push or
  // fetched once its wait is over.
  Box box = ready_box();
  push(box, single(new_message(106, "h106")));
  box.check_deadlines(t0 + 500ms);
  box.apply_difference(difference({{"d101", 1000}, {"d102", 1000}}, 104), {}, t0 + 600ms);
  EXPECT_EQ(box.deadline(), t0 + 1100ms);
  EXPECT_EQ(push(box, single(new_message(105, "p105")), t0 + 700ms),
            (std::vector<std::string>{"p105", "h106"}));
  EXPECT_FALSE(box.next_request());
  push(box, single(new_message(108, "h108")), t0 + 800ms);
  box.check_deadlines(t0 + 1300ms);
  ASSERT_TRUE(asks_account(box, 106));
  EXPECT_EQ(texts(box.apply_difference(difference({{"d107", 1000}}, 107), {}, t0 + 1400ms)),
            (std::vector<std::string>{"d107", "h108"}));
}

TEST(UpdateBox, DifferenceSlicesAndTooLongGoOnUntilTheEnd) {
  Box box = ready_box();
  box.reconnected();
  ASSERT_TRUE(asks_account(box, 100));
  EXPECT_EQ(texts(box.apply_difference(difference({{"a", 1000}}, 150, true), {}, t0)),
            std::vector<std::string>{"a"});
  ASSERT_TRUE(asks_account(box, 150)) << "a slice goes on from its intermediate state";
  auto too_long = tl::make<api::updates_differenceTooLong>();
  too_long->pts = 900;
  EXPECT_TRUE(box.apply_difference(std::move(too_long), {}, t0).empty());
  ASSERT_TRUE(asks_account(box, 900)) << "too long: fetched again from the server's pts";
  auto empty = tl::make<api::updates_differenceEmpty>();
  empty->date = 3000;
  empty->seq = 4;
  box.apply_difference(std::move(empty), {}, t0);
  EXPECT_FALSE(box.next_request());
  EXPECT_EQ(box.state().date, 3000);
}

TEST(UpdateBox, ChannelsCountTheirOwnPtsAndFetchTheirOwnDifferences) {
  Box box = ready_box();
  box.note_channel(kSomeChannel, 50);
  EXPECT_EQ(push(box, single(channel_message(51, "c1"))), std::vector<std::string>{"c1"});
  EXPECT_TRUE(push(box, single(channel_message(53, "c3"))).empty());
  EXPECT_EQ(box.state().pts, 100) << "a channel's gap is not the account's";
  box.check_deadlines(t0 + 1s);
  ASSERT_TRUE(asks_channel(box, 51));

  auto part = tl::make<api::updates_channelDifference>();
  part->new_messages.push_back(message(52, "c2", kSomeChannel));
  part->pts = 52;
  part->final_ = false;
  EXPECT_EQ(texts(box.apply_channel_difference(kSomeChannel, std::move(part), {}, t0)),
            std::vector<std::string>{"c2"});
  ASSERT_TRUE(asks_channel(box, 52)) << "not final: more to fetch";
  auto rest = tl::make<api::updates_channelDifference>();
  rest->new_messages.push_back(message(53, "c3", kSomeChannel));
  rest->pts = 53;
  rest->final_ = true;
  EXPECT_EQ(texts(box.apply_channel_difference(kSomeChannel, std::move(rest), {}, t0)),
            std::vector<std::string>{"c3"});
  EXPECT_FALSE(box.next_request());

  // updateChannelTooLong asks for the channel's difference; channelDifferenceTooLong hands
  // over the latest messages newer than what was seen and starts from the dialog's pts.
  EXPECT_TRUE(push(box, channel_too_long(std::nullopt)).empty());
  ASSERT_TRUE(asks_channel(box, 53));
  auto too_long = tl::make<api::updates_channelDifferenceTooLong>();
  too_long->messages.push_back(message(90, "newest", kSomeChannel, 1500));
  too_long->messages.push_back(message(80, "old", kSomeChannel, 900));
  too_long->messages.push_back(message(85, "newer", kSomeChannel, 1200));
  auto dialog = tl::make<api::dialog>();
  dialog->pts = 400;
  too_long->dialog = std::move(dialog);
  EXPECT_EQ(texts(box.apply_channel_difference(kSomeChannel, std::move(too_long), {}, t0)),
            (std::vector<std::string>{"newer", "newest"}));
  EXPECT_FALSE(box.next_request());
  EXPECT_EQ(box.state().channels.front().pts, 400);

  // A channel without a starting point is not fetched from the beginning of its history: it
  // counts from its first update.
  Box unknown = ready_box();
  EXPECT_TRUE(push(unknown, channel_too_long(std::nullopt)).empty());
  EXPECT_FALSE(unknown.next_request());
  EXPECT_EQ(push(unknown, single(channel_message(40, "first"))), std::vector<std::string>{"first"});
  EXPECT_TRUE(push(unknown, single(channel_message(42, "after a gap"))).empty());

  // A channel the client cannot ask about is dropped.
  push(box, channel_too_long(410));
  ASSERT_TRUE(asks_channel(box, 400));
  box.drop_channel(kSomeChannel);
  EXPECT_FALSE(box.next_request());
}

TEST(UpdateBox, AFullQueuePausesAndTheDifferenceBringsWhatCameMeanwhile) {
  Box box = ready_box(4);
  box.note_channel(kSomeChannel, 0);
  box.queue_level(4);
  EXPECT_TRUE(box.paused());
  EXPECT_TRUE(push(box, single(new_message(101, "kept by the server"))).empty());
  EXPECT_TRUE(push(box, single(channel_message(1, "in a channel"))).empty());
  EXPECT_FALSE(box.next_request()) << "nothing is fetched while the program is behind";
  box.queue_level(3);
  EXPECT_TRUE(box.paused()) << "goes on at half the limit";
  box.queue_level(2);
  EXPECT_FALSE(box.paused());
  ASSERT_TRUE(asks_account(box, 100));
  box.apply_difference(difference({{"kept by the server", 1000}}, 101), {}, t0);
  EXPECT_TRUE(asks_channel(box, 0)) << "the channel seen while paused is fetched too";
}

TEST(UpdateBox, AQuietLinkAndAReconnectionFetchTheDifference) {
  Box box = ready_box();
  EXPECT_EQ(box.deadline(), t0 + 15min);
  push(box, single(new_message(101, "one")), t0 + 1min);
  EXPECT_EQ(box.deadline(), t0 + 16min);
  box.check_deadlines(t0 + 16min);
  EXPECT_TRUE(asks_account(box, 101));
  box.apply_difference(tl::make<api::updates_differenceEmpty>(), {}, t0);
  EXPECT_FALSE(box.next_request());
  box.reconnected();
  EXPECT_TRUE(asks_account(box, 101));

  // Before the counters are known (not signed in) nothing is checked or fetched.
  Box fresh(Box::Options{}, t0);
  fresh.reconnected();
  EXPECT_FALSE(fresh.next_request());
  EXPECT_EQ(push(fresh, single(new_message(7, "before sign-in"))),
            std::vector<std::string>{"before sign-in"});
}

TEST(UpdateBox, ARestartCatchesUpFromTheSavedStateSkippingWhatIsTooOld) {
  Box box(Box::Options{}, t0);
  storage::UpdateState saved{100, 0, 1000, 1, {{kSomeChannel, 60}}};
  box.resume(saved, /*cutoff=*/5000, t0);
  ASSERT_TRUE(asks_account(box, 100));
  EXPECT_FALSE(box.take_catch_up_end()) << "not caught up before the difference";
  const auto out = box.apply_difference(
      difference({{"too old", 4000}, {"recent", 5000}, {"new", 6000}}, 103), {}, t0);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"recent", "new"}));
  EXPECT_EQ(box.take_catch_up_end(), std::optional<std::size_t>(1u));
  EXPECT_FALSE(box.take_catch_up_end()) << "reported once";
  EXPECT_EQ(box.state().channels, (std::vector<storage::ChannelState>{{kSomeChannel, 60}}));
  // Afterwards nothing is skipped for its age.
  box.reconnected();
  EXPECT_EQ(texts(box.apply_difference(difference({{"late", 1}}, 104), {}, t0)),
            std::vector<std::string>{"late"});
}

TEST(UpdateBox, ASaveKeepsTheStateBeforeEveryMessageNotFinished) {
  Box box = ready_box();
  box.note_channel(kSomeChannel, 50);
  auto out = box.process(full_form(single(new_message(101, "one"))), Box::Origin::server, {}, t0);
  auto more = box.process(full_form(single(new_message(102, "two"))), Box::Origin::server, {}, t0);
  auto in_channel =
      box.process(full_form(single(channel_message(51, "c"))), Box::Origin::server, {}, t0);
  ASSERT_TRUE(out[0].mark && more[0].mark && in_channel[0].mark);
  EXPECT_EQ(*out[0].mark, (Box::Mark{UpdateEntry::account(), 100}));
  for (const auto* m : {&out[0], &more[0], &in_channel[0]}) box.delivered(*m->mark);
  EXPECT_EQ(box.saved_state().pts, 100);
  EXPECT_EQ(box.saved_state().channels.front().pts, 50);
  box.finished(*out[0].mark);
  EXPECT_EQ(box.saved_state().pts, 101);
  box.finished(*more[0].mark);
  box.finished(*in_channel[0].mark);
  EXPECT_EQ(box.saved_state(), box.state());

  // A difference's messages all stand before the difference.
  box.reconnected();
  auto fetched = box.apply_difference(difference({{"a", 1000}, {"b", 1000}}, 110), {}, t0);
  EXPECT_EQ(*fetched[1].mark, (Box::Mark{UpdateEntry::account(), 102}));
}

TEST(UpdateBox, OwnAnswersAndUnknownSendersAreNotHandedOver) {
  Box box = ready_box();
  // Our own sent message moves the counter but is not handed to the program.
  EXPECT_TRUE(box.process(full_form(single(new_message(101, "our answer"))),
                          Box::Origin::own_request, {}, t0)
                  .empty());
  EXPECT_EQ(box.state().pts, 101);
  // Our answer lying ahead asks for the difference at once.
  EXPECT_TRUE(box.process(full_form(single(new_message(105, "ours, ahead"))),
                          Box::Origin::own_request, {}, t0)
                  .empty());
  EXPECT_TRUE(asks_account(box, 101));

  // A message from a stranger the client cannot address waits for the difference.
  Box strangers = ready_box();
  auto lacks = [](const api::Message&) { return true; };
  EXPECT_TRUE(
      strangers.process(full_form(single(new_message(101, "hi"))), Box::Origin::server, lacks, t0)
          .empty());
  EXPECT_EQ(strangers.state().pts, 100);
  EXPECT_TRUE(asks_account(strangers, 100));
}

}  // namespace
