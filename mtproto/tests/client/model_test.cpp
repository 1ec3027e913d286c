// The client's plain parts: the update counters' checks, the message and media model, the
// entity cache and the file part rule.
#include <gtest/gtest.h>

#include <functional>

#include "mtproto/client/convert.hpp"
#include "mtproto/client/download.hpp"
#include "mtproto/client/entities.hpp"
#include "mtproto/client/error.hpp"
#include "mtproto/client/media.hpp"
#include "mtproto/client/message.hpp"
#include "mtproto/client/update_gate.hpp"

namespace {

using namespace mtproto::client;
namespace tl = mtproto::tl;
namespace api = mtproto::tl::api;

// Each verdict follows from comparing the new counter minus its count with the local value: equal
// means apply, lower means duplicate, higher means gap. For a local 100, pts 103 with count 3
// starts at 100 and applies, while pts 102 with count 1 starts at 101, so one update is missing.
// Comparing pts alone would not do, because pts 100 is a duplicate with count 1 but applies with
// count 0.
TEST(UpdateGate, PtsQtsAndSeqFollowTheUpdatesPage) {
  struct Case {
    const char* what;
    std::int32_t pts, count;
    Verdict expected;
  };
  // The local pts is 100 in each case.
  const Case cases[] = {
      {"next", 101, 1, Verdict::apply},
      {"several at once", 103, 3, Verdict::apply},
      {"already applied", 100, 1, Verdict::duplicate},
      {"old", 90, 1, Verdict::duplicate},
      {"one missing", 102, 1, Verdict::gap},
      {"no pts change", 100, 0, Verdict::apply},
  };
  for (const Case& c : cases) EXPECT_EQ(order_of(100, c.pts, c.count), c.expected) << c.what;

  // qts counts one per secret message; seq orders whole containers, 0 is unordered.
  EXPECT_EQ(order_of(5, 6, 1), Verdict::apply);
  EXPECT_EQ(order_of(6, 6, 1), Verdict::duplicate);
  EXPECT_EQ(order_of(6, 8, 1), Verdict::gap);
  // The arguments are the local seq, then the first and last seq of the container. A container
  // applies when its first seq is the local one plus one: 8 follows 7, but 9 to 10 after 7 leaves
  // 8 out and is a gap. The same 9 to 10 applies once the local seq is 8.
  EXPECT_EQ(seq_order_of(7, 8, 8), Verdict::apply);
  EXPECT_EQ(seq_order_of(7, 0, 0), Verdict::apply);
  EXPECT_EQ(seq_order_of(7, 7, 7), Verdict::duplicate);
  EXPECT_EQ(seq_order_of(7, 9, 10), Verdict::gap);
  EXPECT_EQ(seq_order_of(8, 9, 10), Verdict::apply);
}

// The rows fix the rule from both sides. 1 MiB is the largest limit accepted, and 3 * 4096 = 12288
// is refused although it is a multiple of 4096, because it does not divide 1 MiB evenly. An offset
// of 1000 is refused because it is not aligned. A limit of 0 must be refused as well.
TEST(FilePart, OfficialRules) {
  struct Case {
    std::int64_t offset;
    std::int32_t limit;
    bool valid;
  };
  const Case cases[] = {
      {0, 512 * 1024, true},
      {512 * 1024, 512 * 1024, true},
      {0, 1024 * 1024, true},
      {4096, 4096, true},
      {1000, 4096, false},
      {0, 3 * 4096, false},
      {0, 2 * 1024 * 1024, false},
      {768 * 1024, 512 * 1024, false},  // crosses 1 MiB
      {0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_file_part(c.offset, c.limit), c.valid) << c.offset << " " << c.limit;
  }
}

// Returns the base type, so the result fits peer_id, from_id and reply_to_peer_id alike. The id
// has to be set while the pointer still has its concrete type.
tl::Ptr<api::Peer> user_peer(std::int64_t id) {
  auto p = tl::make<api::peerUser>();
  p->user_id = id;
  return p;
}

// Runs one message per row through message_from against a cache that holds one user, one group and
// one channel. The ids 10, 20 and 30 differ, so a sender taken from the wrong entity shows up as a
// wrong number.
TEST(MessageModel, SenderChatAndReplyOfEveryKind) {
  EntityCache cache;
  std::vector<tl::Ptr<api::User>> users;
  auto alice = tl::make<api::user>();
  alice->id = 10;
  alice->access_hash = 1010;
  alice->first_name = "Alice";
  users.push_back(std::move(alice));
  cache.add_users(users);
  std::vector<tl::Ptr<api::Chat>> chats;
  auto group = tl::make<api::chat>();
  group->id = 20;
  group->title = "Group";
  group->photo = tl::make<api::chatPhotoEmpty>();
  chats.push_back(std::move(group));
  auto channel = tl::make<api::channel>();
  channel->id = 30;
  channel->access_hash = 3030;
  channel->title = "News";
  channel->photo = tl::make<api::chatPhotoEmpty>();
  chats.push_back(std::move(channel));
  cache.add_chats(chats);

  // The account is not put in the cache. Rows that expect it as sender therefore check only the
  // id, which comes from the argument to message_from and not from a cached record.
  const std::int64_t self = 99;
  struct Case {
    const char* what;
    tl::Ptr<api::Peer> peer;
    tl::Ptr<api::Peer> from;
    bool out;
    ChatKind kind;
    std::string chat_name;
    std::optional<std::int64_t> sender;
    // Defaults to false, so only the rows for real channel posts set it. It separates a signed
    // post, whose sender stays the channel 30, from a supergroup message with the same peer and
    // from_id, whose sender is 99.
    bool post = false;
  };
  auto chat_peer = [] {
    auto p = tl::make<api::peerChat>();
    p->chat_id = 20;
    return tl::Ptr<api::Peer>(std::move(p));
  };
  auto channel_peer = [] {
    auto p = tl::make<api::peerChannel>();
    p->channel_id = 30;
    return tl::Ptr<api::Peer>(std::move(p));
  };
  // Not const, because the loop moves the peers out of each row; a row can be used only once.
  // Without from_id the sender depends on the chat: in a private chat it is the peer or, for
  // outgoing messages, the account; in a group an outgoing message falls back to the account; in a
  // channel it is the channel itself.
  Case cases[] = {
      {"private, incoming, no from_id", user_peer(10), nullptr, false, ChatKind::user, "Alice", 10},
      {"private, outgoing, no from_id", user_peer(10), nullptr, true, ChatKind::user, "Alice",
       self},
      {"group", chat_peer(), user_peer(10), false, ChatKind::group, "Group", 10},
      {"group, outgoing, from the account", chat_peer(), user_peer(self), true, ChatKind::group,
       "Group", self},
      {"group, outgoing, no from_id", chat_peer(), nullptr, true, ChatKind::group, "Group", self},
      {"channel post", channel_peer(), nullptr, false, ChatKind::channel, "News", 30, true},
      // The channel speaks in its posts, also in the ones the account wrote.
      {"own post in a channel", channel_peer(), nullptr, true, ChatKind::channel, "News", 30, true},
      {"own signed post", channel_peer(), user_peer(self), true, ChatKind::channel, "News", 30,
       true},
      {"channel message without from_id or post flag", channel_peer(), nullptr, true,
       ChatKind::channel, "News", 30},
      {"supergroup, from the account", channel_peer(), user_peer(self), true, ChatKind::channel,
       "News", self},
      {"supergroup, from another member", channel_peer(), user_peer(10), false, ChatKind::channel,
       "News", 10},
  };
  for (Case& c : cases) {
    api::message m;
    m.id = 5;
    m.out = c.out;
    m.post = c.post;
    m.peer_id = std::move(c.peer);
    m.from_id = std::move(c.from);
    m.message = "hi";
    auto reply = tl::make<api::messageReplyHeader>();
    reply->reply_to_msg_id = 4;
    m.reply_to = std::move(reply);
    std::optional<Message> built = message_from(&m, cache, self);
    // An ASSERT, since the lines below dereference the optional. It ends the whole test, so later
    // rows do not run after a failure here.
    ASSERT_TRUE(built) << c.what;
    EXPECT_EQ(built->chat.kind, c.kind) << c.what;
    EXPECT_EQ(built->chat.name, c.chat_name) << c.what;
    EXPECT_EQ(built->outgoing, c.out) << c.what;
    EXPECT_EQ(built->text, "hi");
    EXPECT_EQ(built->reply_to_id, 4);
    ASSERT_EQ(built->sender.has_value(), c.sender.has_value()) << c.what;
    if (c.sender) {
      EXPECT_EQ(built->sender->id, *c.sender) << c.what;
    }
  }
  // An empty message has no content to model, so the result is an empty optional and not a record
  // with blank fields.
  api::messageEmpty empty;
  EXPECT_FALSE(message_from(&empty, cache, self));
}

TEST(MessageModel, AReplyPointsIntoItsOwnChatOnly) {
  EntityCache cache;
  struct Case {
    const char* what;
    // A factory and not a ready header: the table stays const, and each message gets a header of
    // its own to take over.
    std::function<tl::Ptr<api::MessageReplyHeader>()> header;
    std::optional<std::int32_t> expected;
  };
  auto reply = [](std::optional<std::int32_t> id, tl::Ptr<api::Peer> peer) {
    auto r = tl::make<api::messageReplyHeader>();
    r->reply_to_msg_id = id;
    r->reply_to_peer_id = std::move(peer);
    return tl::Ptr<api::MessageReplyHeader>(std::move(r));
  };
  // The chat is always user 10. The reply id survives when the header names no peer or names that
  // same user; for user 11 the number 4 would point at an unrelated message in this chat, so it is
  // dropped. Peers must be compared by kind as well as by id.
  const Case cases[] = {
      {"no header", [] { return nullptr; }, std::nullopt},
      {"a reply in this chat", [&] { return reply(4, nullptr); }, 4},
      {"this chat named", [&] { return reply(4, user_peer(10)); }, 4},
      {"another chat", [&] { return reply(4, user_peer(11)); }, std::nullopt},
      {"a quote from a channel",
       [&] {
         auto channel = tl::make<api::peerChannel>();
         channel->channel_id = 10;  // the same number as the chat, another kind
         return reply(4, std::move(channel));
       },
       std::nullopt},
      {"a story",
       [] {
         auto story = tl::make<api::messageReplyStoryHeader>();
         story->peer = user_peer(10);
         story->story_id = 3;
         return tl::Ptr<api::MessageReplyHeader>(std::move(story));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    api::message m;
    m.id = 5;
    m.peer_id = user_peer(10);
    m.reply_to = c.header();
    // The cache is empty here, so a record must be built even when the chat's peer is unknown to
    // it.
    const std::optional<Message> built = message_from(&m, cache, 99);
    ASSERT_TRUE(built) << c.what;
    EXPECT_EQ(built->reply_to_id, c.expected) << c.what;
  }
}

// A forwarded message is a copy of someone's words: the record says so, whoever forwarded it.
TEST(MessageModel, AForwardedMessageSaysSo) {
  EntityCache cache;
  // Both directions run in the chat with the account itself (peer 99, self 99), so the flag cannot
  // be derived from who sent the message or from the chat.
  for (const bool out : {false, true}) {
    api::message m;
    m.id = 5;
    m.out = out;
    m.peer_id = user_peer(99);
    m.message = "help me with the boxes";
    const std::optional<Message> written = message_from(&m, cache, 99);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->forwarded);

    auto header = tl::make<api::messageFwdHeader>();
    header->from_id = user_peer(10);
    header->date = 1'700'000'000;
    m.fwd_from = std::move(header);
    // The same message is converted again with only the forward header added, so that header alone
    // accounts for the changed flag. The text must come through unchanged.
    const std::optional<Message> forwarded = message_from(&m, cache, 99);
    ASSERT_TRUE(forwarded);
    EXPECT_TRUE(forwarded->forwarded) << "out: " << out;
    EXPECT_EQ(forwarded->text, "help me with the boxes");
  }
}

// The order of steps matters: each add_users or add_chats call builds on what the cache already
// holds, and the checks in between depend on which entities have been added so far.
TEST(EntityCache, AddressesWhatItHasSeen) {
  EntityCache cache;
  std::vector<tl::Ptr<api::User>> users;
  auto full = tl::make<api::user>();
  full->id = 7;
  full->access_hash = 777;
  full->first_name = "Bob";
  users.push_back(std::move(full));
  cache.add_users(users);
  // A min constructor later must not lose the access hash.
  users.clear();
  auto min = tl::make<api::user>();
  min->id = 7;
  min->min = true;
  // A wrong hash on purpose. If the min record overwrote the full one, the check below would see 1
  // in place of 777. It also carries no first name, and "Bob" must remain.
  min->access_hash = 1;
  users.push_back(std::move(min));
  cache.add_users(users);

  // Kept in a variable because input points into the object it owns.
  auto peer = cache.input_peer({ChatKind::user, 7});
  const auto* input = tl::as<api::inputPeerUser>(peer);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->access_hash, 777);
  EXPECT_EQ(cache.find({ChatKind::user, 7})->name, "Bob");
  // A basic group is addressed by its id alone, so input_peer works for group 3 although it was
  // never added. Users and channels also need an access hash, so unknown ones throw. User 8 must
  // still be unknown at this point; it is added further down.
  EXPECT_NE(tl::as<api::inputPeerChat>(cache.input_peer({ChatKind::group, 3})), nullptr);
  EXPECT_THROW(cache.input_peer({ChatKind::channel, 3}), ClientError);
  EXPECT_THROW(cache.input_peer({ChatKind::user, 8}), ClientError);

  // What requests may name: full records, groups seen, never a min record alone.
  auto stranger = tl::make<api::user>();
  stranger->id = 8;
  stranger->min = true;
  stranger->access_hash = 5;
  stranger->first_name = "Min";
  users.clear();
  users.push_back(std::move(stranger));
  cache.add_users(users);
  std::vector<tl::Ptr<api::Chat>> chats;
  auto full_channel = tl::make<api::channel>();
  full_channel->id = 40;
  full_channel->access_hash = 4040;
  full_channel->title = "Full";
  full_channel->username = "full";
  full_channel->photo = tl::make<api::chatPhotoEmpty>();
  chats.push_back(std::move(full_channel));
  auto min_channel = tl::make<api::channel>();
  min_channel->id = 40;
  min_channel->min = true;
  min_channel->title = "Renamed";
  min_channel->photo = tl::make<api::chatPhotoEmpty>();
  chats.push_back(std::move(min_channel));
  cache.add_chats(chats);
  EXPECT_TRUE(cache.addressable({ChatKind::user, 7}));
  EXPECT_FALSE(cache.addressable({ChatKind::user, 8}));
  // Stricter than input_peer, which built a peer for this same group above: addressable also
  // requires that the group has been seen.
  EXPECT_FALSE(cache.addressable({ChatKind::group, 3}));
  EXPECT_TRUE(cache.addressable({ChatKind::channel, 40}));
  // The min channel came second in the same batch and changed only what it carried: the title
  // becomes "Renamed", while the hash 4040 and the username stay from the full record.
  const Chat channel = *cache.find({ChatKind::channel, 40});
  EXPECT_EQ(channel.access_hash, 4040);
  EXPECT_EQ(channel.name, "Renamed");
  EXPECT_EQ(channel.username, "full");
}

TEST(MediaModel, KindsSizesAndLocations) {
  // A video document with a file name.
  auto doc = tl::make<api::document>();
  doc->id = 1;
  doc->access_hash = 2;
  doc->file_reference = {3, 4};
  doc->mime_type = "video/mp4";
  doc->size = 12345;
  doc->dc_id = 4;
  auto name = tl::make<api::documentAttributeFilename>();
  name->file_name = "clip.mp4";
  doc->attributes.push_back(std::move(name));
  auto video = tl::make<api::documentAttributeVideo>();
  video->duration = 2.5;
  doc->attributes.push_back(std::move(video));
  api::messageMediaDocument with_doc;
  with_doc.document = std::move(doc);
  std::optional<Media> media = media_from(&with_doc);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->kind, MediaKind::document);
  EXPECT_EQ(media->document->mime_type, "video/mp4");
  EXPECT_EQ(media->document->file_name, "clip.mp4");
  ASSERT_TRUE(media->document->video);
  EXPECT_EQ(media->document->video->duration, 2.5);
  EXPECT_EQ(media->size(), 12345);
  std::optional<FileLocation> location = media->file_location();
  ASSERT_TRUE(location);
  // The data centre travels beside the input location, not inside it, so it is checked separately
  // from the printed form.
  EXPECT_EQ(location->dc_id, 4);
  EXPECT_EQ(location->debug(),
            "InputDocumentFileLocation { id: 1, access_hash: 2, file_reference: [3, 4], "
            "thumb_size: \"\" }");

  // An empty document: no MIME type, size 0, nothing to download.
  api::messageMediaDocument without;
  without.document = tl::make<api::documentEmpty>();
  media = media_from(&without);
  // Media is still reported here, unlike for messageMediaEmpty at the end of the test; only the
  // file location is absent.
  ASSERT_TRUE(media);
  EXPECT_FALSE(media->document->mime_type);
  EXPECT_EQ(media->size(), 0);
  EXPECT_FALSE(media->file_location());

  // A photo: the largest size counts.
  auto photo = tl::make<api::photo>();
  photo->id = 9;
  auto small = tl::make<api::photoSize>();
  small->type = "m";
  small->size = 100;
  photo->sizes.push_back(std::move(small));
  auto progressive = tl::make<api::photoSizeProgressive>();
  progressive->type = "y";
  // A progressive size lists several byte counts, and the largest one stands for the whole: 2000
  // beats both 900 and the plain size of 100, so "y" is chosen.
  progressive->sizes = {50, 900, 2000};
  photo->sizes.push_back(std::move(progressive));
  // Placed last and without a byte size, so code that simply took the last entry would pick "i"
  // and fail.
  auto stripped = tl::make<api::photoStrippedSize>();
  stripped->type = "i";
  photo->sizes.push_back(std::move(stripped));
  api::messageMediaPhoto with_photo;
  with_photo.photo = std::move(photo);
  media = media_from(&with_photo);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->kind, MediaKind::photo);
  EXPECT_EQ(media->size(), 2000);
  EXPECT_EQ(media->file_location()->thumb_size, "y");

  api::messageMediaContact contact;
  contact.first_name = "Carol";
  media = media_from(&contact);
  EXPECT_EQ(media->kind, MediaKind::contact);
  EXPECT_EQ(media->contact->first_name, "Carol");

  // A kind without a model of its own is still reported, as other plus a name, so it is not
  // mistaken for a message with no media.
  api::messageMediaGeoLive live;
  live.geo = tl::make<api::geoPointEmpty>();
  media = media_from(&live);
  EXPECT_EQ(media->kind, MediaKind::other);
  EXPECT_EQ(media->other_kind, "geo_live");

  api::messageMediaEmpty none;
  EXPECT_FALSE(media_from(&none));
}

}  // namespace
