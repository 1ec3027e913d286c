// The account's update state as one machine without I/O, after the official updates page: it
// takes what the server sends (pushed Updates, the Updates answers of our own requests, each in
// its full form (update_adaptor.hpp), and the answers of updates.getDifference and
// updates.getChannelDifference) and says what to do: which new messages to hand to the program,
// in order, and which difference to fetch next. The client's next_update performs those
// requests and feeds the answers back; nothing here waits, reads a clock or sends anything.
//
// It holds one entry per counter (the account's pts, its secondary qts, each channel's pts)
// with what belongs to it: the updates that revealed a gap (kept, decoded, until the missing
// ones come or the difference that the gap's deadline asks for covers them; those beyond its
// state follow it), whether its difference is due, and the marks of its messages the program
// has in hand. Beside them: the date and seq, the pause at the queue limit (pushes that come
// meanwhile are left to the server and fetched as a difference once half of those waiting
// have been read), the quiet-link timer (no update for a long while: fetch the difference),
// the catch-up after a reconnection (the server does not repeat what was pushed while the
// link was down) and after a restart from a saved state.
//
// Every message handed over carries a mark: where its counter stood before it. Until the
// program has finished with a message, the state to save is the one before it, so a restart
// repeats at most what was in hand and never skips anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "mtproto/client/update_adaptor.hpp"
#include "mtproto/client/update_entry.hpp"
#include "mtproto/client/update_gate.hpp"
#include "mtproto/storage/session.hpp"
#include "mtproto/tl/generated/api.hpp"

namespace mtproto::client {

class UpdateBox {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Options {
    // Pushes that may wait to be read; at the limit the box pauses.
    std::size_t queue_limit = 100;
    // How long a gap may wait for the missing updates before the difference is fetched.
    std::chrono::milliseconds gap_timeout{500};
    // After this long without any update the difference is fetched.
    std::chrono::milliseconds quiet_timeout{std::chrono::minutes(15)};
  };

  // The requests the box asks for.
  struct AccountDifference {
    std::int32_t pts = 0, qts = 0, date = 0;
  };
  struct ChannelDifference {
    std::int64_t channel_id = 0;
    std::int32_t pts = 0;
  };
  using Request = std::variant<AccountDifference, ChannelDifference>;

  using Mark = UpdateMark;
  struct NewMessage {
    tl::Ptr<tl::api::Message> message;
    std::optional<Mark> mark;  // none before the counters are known (not signed in)
  };

  // Whether a new message of the account names a chat or sender the client cannot use yet:
  // such a message is not applied; the difference brings it with its users and chats.
  using LacksEntities = std::function<bool(const tl::api::Message&)>;

  // Whose Updates these are: pushed by the server, or the answer to a request of ours (whose
  // own new messages are never handed over).
  enum class Origin { server, own_request };

  UpdateBox(Options options, TimePoint now);

  // Starts from the server's state of now (updates.getState): nothing earlier is replayed.
  void reset(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq,
             TimePoint now);
  // Starts from a saved state: the difference since then is fetched first. Messages dated
  // before `cutoff` (unix seconds) in that catch-up are skipped and counted.
  void resume(const storage::UpdateState& saved, std::int32_t cutoff, TimePoint now);
  bool ready() const noexcept { return ready_; }
  // A channel's pts from its dialog, when the box holds none for it yet.
  void note_channel(std::int64_t channel_id, std::int32_t pts);

  // Pushed Updates or the answer of a request of ours; the users and chats they carry must be
  // remembered before (the entity check reads them).
  std::vector<NewMessage> process(FullUpdates updates, Origin origin, const LacksEntities& lacks,
                                  TimePoint now);

  // The next difference to fetch, if any. Stays the same until its answer is applied (or the
  // channel is given up), so a failed request is simply asked again.
  std::optional<Request> next_request() const;
  // The answer to the request asked for. Once the difference is complete, the updates held for
  // a gap that it covers are dropped and those beyond it are applied after its messages, or
  // held further when they still do not follow.
  std::vector<NewMessage> apply_difference(tl::Ptr<tl::api::updates_Difference> answer,
                                           const LacksEntities& lacks, TimePoint now);
  std::vector<NewMessage> apply_channel_difference(
      std::int64_t channel_id, tl::Ptr<tl::api::updates_ChannelDifference> answer,
      const LacksEntities& lacks, TimePoint now);
  // A channel the client cannot ask about (no access hash, no longer a member).
  void drop_channel(std::int64_t channel_id);

  // When check_deadlines() has something to do at the latest.
  TimePoint deadline() const;
  void check_deadlines(TimePoint now);

  // The link to the server was restored: what was pushed meanwhile is lost, fetch it.
  void reconnected();

  // How many pushes wait to be read: at the limit the box pauses, at half it goes on.
  void queue_level(std::size_t waiting);
  bool paused() const noexcept { return paused_; }

  // The end of a restart's catch-up, once: how many messages were too old to hand over.
  std::optional<std::size_t> take_catch_up_end();

  // A handed-over message went to the program; it is finished once handled. Messages may
  // finish in any order; each one is finished once.
  void delivered(const Mark& mark);
  void finished(const Mark& mark);

  // The live counters (what the server has given).
  storage::UpdateState state() const;
  // The counters to save: the live ones, held back before every message not finished yet.
  storage::UpdateState saved_state() const;

 private:
  // The counter an update follows and its place there (qts and 1 for a secret chat's).
  struct Order {
    UpdateEntry entry;
    std::int32_t pts = 0;
    std::int32_t count = 0;
    std::int32_t before() const { return pts - count; }
  };
  // Read from the update's constructor once; nothing for the kinds without a counter.
  static std::optional<Order> counter_of(std::uint32_t constructor, const tl::api::Update& update);
  struct Held {
    tl::Ptr<tl::api::Update> update;
    std::uint32_t constructor = 0;
    Order order;
  };
  // Updates that lie ahead of their counter, held until the missing ones come. Once the
  // deadline has passed the entry's difference is due and the deadline is TimePoint::max():
  // the difference settles what is held.
  struct Gap {
    TimePoint deadline;
    std::vector<Held> held;
  };
  struct Entry {
    std::int32_t pts = 0;  // qts for the secondary entry
    // Its difference is to be fetched. The secondary entry's is the account's: it stays false.
    bool due = false;
    // While paused, the server kept updates of it: its difference is due on resuming.
    bool skipped = false;
    std::optional<Gap> gap;
    // Marks of messages handed over and not finished (their pts before).
    std::multiset<std::int32_t> outstanding;
  };

  Entry& account() { return entries_[UpdateEntry::account()]; }
  const Entry* find(UpdateEntry key) const;
  bool knows(UpdateEntry key) const { return find(key) != nullptr; }

  void handle(tl::Ptr<tl::api::Update> update, Origin origin, const LacksEntities& lacks,
              TimePoint now, std::vector<NewMessage>& out);
  // An update with a counter: applied, dropped as a duplicate, or held for its gap.
  void apply(Held next, Origin origin, const LacksEntities& lacks, TimePoint now,
             std::vector<NewMessage>& out);
  void hold(Held held, TimePoint now);
  void release_held(UpdateEntry key, const LacksEntities& lacks, TimePoint now,
                    std::vector<NewMessage>& out);
  void mark_due(UpdateEntry key);
  // updateChannelTooLong: the channel has news to fetch.
  void channel_has_news(const tl::api::updateChannelTooLong& news);
  void note_skipped(const FullUpdates& updates);
  // Takes the messages of a difference (not checked against pts: its state covers them).
  void take_messages(std::vector<tl::Ptr<tl::api::Message>>& messages, const Mark& mark,
                     std::vector<NewMessage>& out);
  void take_other_updates(std::vector<tl::Ptr<tl::api::Update>>& updates,
                          std::vector<NewMessage>& out);
  // The messages and other updates of a difference or a slice of one, then its state: a
  // slice with an intermediate state asks for the rest.
  void take_difference(std::vector<tl::Ptr<tl::api::Message>>& messages,
                       std::vector<tl::Ptr<tl::api::Update>>& other_updates,
                       const tl::api::updates_State* state, bool slice,
                       std::vector<NewMessage>& out);
  void set_counters(std::int32_t pts, std::int32_t qts, std::int32_t date, std::int32_t seq);
  void set_date(std::int32_t date);
  void set_seq(std::int32_t seq, std::int32_t date);
  storage::UpdateState state_held_back(bool held_back) const;
  // After an entry's complete difference: what it held follows, and what still does not
  // waits for the missing updates afresh.
  void settle_held(UpdateEntry key, const LacksEntities& lacks, TimePoint now,
                   std::vector<NewMessage>& out);

  Options options_;
  std::map<UpdateEntry, Entry> entries_;
  bool ready_ = false;
  std::int32_t date_ = 0, seq_ = 0;
  TimePoint last_update_at_;

  bool paused_ = false;

  bool catching_up_ = false;
  std::int32_t cutoff_ = 0;
  std::size_t skipped_old_ = 0;
};

}  // namespace mtproto::client
