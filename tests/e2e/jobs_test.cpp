// Jobs beside the update loop, with the real binary against the fake Telegram and the
// stand-in Fabric: quick commands and other chats are served while long Fabric runs go on, a
// watched chat's answers keep the order of its messages, /jobs shows the work and /cancel
// stops it; and across SIGTERM and kill -9 nothing is answered or run twice, nor is one of the
// program's own posts read back as a command.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/sorvanel_fixture.hpp"
#include "mtproto/storage/session_file.hpp"
#include "support/http_server.hpp"

namespace sorvanel::testing {
namespace {

using namespace std::chrono_literals;
using fake_dc::FakeChatKind;

const fake_dc::FakePeer saved{FakeChatKind::user, kAlice};

// True while the process exists (a zombie counts: its parent has not reaped it).
bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class JobsHandlersTest : public SorvanelTest {
 protected:
  JobsHandlersTest() {
    // Every link of the short form is a video.
    oembed_.on("/oembed", [](const HttpRequest& request) {
      if (request.query.starts_with("url=https://youtu.be/")) return HttpReply::json("{}");
      return HttpReply::text("Not Found", 404);
    });
    write_file(hold_file(), "");
  }

  // Starts the program watching the group Friends, with `extra` settings, and waits until its
  // update loop runs. Fabric logs its runs, and its "hold" runs wait until release_fabric().
  std::unique_ptr<ChildProcess> start_running(
      const std::map<std::string, std::string>& extra = {}) {
    auto env = credentials_env();
    env["CHAT_IDS"] = "50";
    env["SORVANEL_OEMBED_URL"] = oembed_.url("/oembed?url=");
    env["FABRIC_STANDIN_LOG"] = fabric_log().string();
    env["FABRIC_STANDIN_HOLD"] = hold_file().string();
    for (const auto& [name, value] : extra) env[name] = value;
    auto child = start(env);
    EXPECT_TRUE(child->wait_for_line("1234567890123 - News", 30s)) << child->stdout_text();
    return child;
  }

  std::filesystem::path fabric_log() const { return root() / "fabric-runs.log"; }
  std::filesystem::path hold_file() const { return root() / "fabric-hold"; }
  std::filesystem::path ledger_file() const { return work_dir() / "data" / "sorvanel.ledger"; }
  void release_fabric() { std::filesystem::remove(hold_file()); }

  // The pids of the Fabric runs so far whose arguments begin with `arguments`.
  std::vector<pid_t> fabric_runs(const std::string& arguments) const {
    std::vector<pid_t> pids;
    if (!std::filesystem::exists(fabric_log())) return pids;
    std::istringstream lines(read_file(fabric_log()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos || !line.substr(space + 1).starts_with(arguments)) continue;
      pids.push_back(static_cast<pid_t>(std::stol(line.substr(0, space))));
    }
    return pids;
  }

  // Waits until a Fabric run with these arguments has begun; its pid.
  pid_t running_fabric(const std::string& arguments) {
    for (int i = 0; i < 400; ++i) {
      const std::vector<pid_t> pids = fabric_runs(arguments);
      if (!pids.empty()) return pids.front();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no Fabric run " << arguments;
    return 0;
  }

  // A message written into `peer` by `from` (replying to `reply_to`) and pushed; its id.
  std::int32_t arrives(fake_dc::FakePeer peer, std::int64_t from, const std::string& text,
                       std::optional<std::int32_t> reply_to = {}) {
    return telegram().call([&](fake_dc::FakeTelegram& t) {
      const std::int32_t id = t.add_message(kAlice, peer, from, text, std::nullopt, reply_to);
      t.push_message(kAlice, id);
      return id;
    });
  }

  // Waits until `done` holds for the fake's records, at most 20 s.
  bool eventually(const std::function<bool(fake_dc::FakeTelegram&)>& done) {
    for (int i = 0; i < 400; ++i) {
      if (telegram().call([&](fake_dc::FakeTelegram& t) { return done(t); })) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The texts message `id` was edited into, in their order.
  static std::vector<std::string> edits_of(const fake_dc::FakeTelegram& t, std::int32_t id) {
    std::vector<std::string> texts;
    for (const auto& edit : t.edits()) {
      if (edit.id == id) texts.push_back(edit.text);
    }
    return texts;
  }
  static bool edited(const fake_dc::FakeTelegram& t, std::int32_t id, const std::string& text) {
    return std::any_of(t.edits().begin(), t.edits().end(),
                       [&](const auto& edit) { return edit.id == id && edit.text == text; });
  }
  // The summaries posted so far, in their order.
  static std::vector<std::string> summaries(const fake_dc::FakeTelegram& t) {
    std::vector<std::string> texts;
    for (const auto& s : t.sent()) {
      if (s.text.starts_with("WISDOM of ")) texts.push_back(s.text);
    }
    return texts;
  }
  std::vector<std::string> edits_of(std::int32_t id) {
    return telegram().call([&](fake_dc::FakeTelegram& t) { return edits_of(t, id); });
  }
  std::vector<std::string> summaries() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return summaries(t); });
  }
  std::vector<fake_dc::EditRecord> edits() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.edits(); });
  }

  // Waits until the ledger holds `entry` ("f <chat> <message>": finished).
  bool ledger_holds(const std::string& entry) {
    for (int i = 0; i < 400; ++i) {
      if (std::filesystem::exists(ledger_file()) &&
          read_file(ledger_file()).find("\n" + entry + "\n") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The pts up to which the session file says the updates were handled.
  std::int32_t saved_pts() const {
    const std::string bytes = read_file(session_file());
    const auto session = mtproto::storage::load_from_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return session.update_state ? session.update_state->pts : 0;
  }
  std::int32_t pts() {
    return telegram().call([](fake_dc::FakeTelegram& t) { return t.pts_of(kAlice); });
  }

  static void stop(ChildProcess& child, int sig) {
    ASSERT_TRUE(child.wait_until_catching(sig)) << child.stdout_text();
    child.send_signal(sig);
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << "the program did not end after signal " << sig;
    EXPECT_TRUE(status->exited_with(0)) << child.stderr_text();
  }
  static void crash(ChildProcess& child) {
    child.send_signal(SIGKILL);
    const auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
  }

  HttpServer oembed_;
};

// Two long Fabric runs of the user's: meanwhile "/help" is answered and a link in the watched
// group is summarised. "/cancel" replying to one of them stops that one alone: its Fabric is
// gone, its message says so, and nothing comes for it later.
TEST_F(JobsHandlersTest, QuickCommandsAndOtherChatsAreServedWhileLongRunsGoOnAndCancelStopsOne) {
  auto child = start_running();
  const std::int32_t first = arrives(carol, kAlice, "/f -p hold first");
  const std::int32_t second = arrives(carol, kAlice, "/f -p hold second");
  const pid_t first_fabric = running_fabric("-p hold first");
  const pid_t second_fabric = running_fabric("-p hold second");
  ASSERT_FALSE(HasFailure());

  const std::int32_t help = arrives(carol, kAlice, "/help");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return !edits_of(t, help).empty(); }))
      << child->stdout_text();
  EXPECT_TRUE(edits_of(help).front().starts_with("Getting started:\n"));
  EXPECT_TRUE(exists(first_fabric) && exists(second_fabric));

  arrives(friends, kCarol, "https://youtu.be/real");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !summaries(t).empty(); }))
      << child->stdout_text();
  EXPECT_EQ(summaries(), std::vector<std::string>{"WISDOM of https://youtu.be/real\n"});
  EXPECT_TRUE(exists(first_fabric) && exists(second_fabric));
  EXPECT_TRUE(edits_of(first).empty());

  const std::int32_t cancel = arrives(carol, kAlice, "/cancel", first);
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, first, "🚫 Cancelled") && edited(t, cancel, "Cancelled 1 job");
  })) << child->stdout_text();
  EXPECT_FALSE(exists(first_fabric));
  EXPECT_TRUE(exists(second_fabric));

  // The other run ends; a run of the cancelled job that were still there would end too.
  release_fabric();
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return !edits_of(t, second).empty(); }))
      << child->stdout_text();
  std::this_thread::sleep_for(500ms);  // room for a late answer to show
  EXPECT_EQ(edits_of(first), std::vector<std::string>{"🚫 Cancelled"});
  EXPECT_EQ(edits_of(second), std::vector<std::string>{"pattern hold on: second\n"});
  EXPECT_EQ(fabric_runs("-p hold first").size(), 1u);
  stop(*child, SIGINT);
}

// Of two links in one watched chat the first one's summary takes long: the second is worked
// on meanwhile but posted after it. Another watched chat does not wait for that order.
TEST_F(JobsHandlersTest, AWatchedChatsAnswersKeepTheOrderOfItsMessages) {
  auto child = start_running({{"CHAT_IDS", "50,1003"}});
  arrives(friends, kCarol, "https://youtu.be/hold-first");
  running_fabric("-y https://youtu.be/hold-first");
  arrives(friends, kCarol, "https://youtu.be/second");
  running_fabric("-y https://youtu.be/second");
  arrives(carol, kCarol, "https://youtu.be/elsewhere");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !summaries(t).empty(); }))
      << child->stdout_text();
  std::this_thread::sleep_for(300ms);  // room for a wrong post to show
  EXPECT_EQ(summaries(), std::vector<std::string>{"WISDOM of https://youtu.be/elsewhere\n"});

  release_fabric();
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return summaries(t).size() >= 3; }))
      << child->stdout_text();
  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 4u);  // the greeting, then the three summaries
  EXPECT_EQ(sent[2].peer, friends);
  EXPECT_EQ(sent[2].text, "WISDOM of https://youtu.be/hold-first\n");
  EXPECT_EQ(sent[3].peer, friends);
  EXPECT_EQ(sent[3].text, "WISDOM of https://youtu.be/second\n");
  stop(*child, SIGINT);
}

// With one Fabric place, /jobs lists the running job and the two waiting ones; each waiting
// command shows its place in the queue, and then that it runs. "/cancel" replying to a waiting
// one takes it out of the queue.
TEST_F(JobsHandlersTest, JobsListsTheWorkAndWaitingCommandsShowTheirQueue) {
  auto child = start_running({{"SORVANEL_FABRIC_JOBS", "1"}});
  const std::int32_t running = arrives(carol, kAlice, "/f -p hold first");
  running_fabric("-p hold first");
  const std::int32_t second = arrives(friends, kAlice, "/f -p summarize second");
  const std::int32_t third = arrives(saved, kAlice, "/f -p summarize third");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, second, "⏳ Queued: 0 ahead") && edited(t, third, "⏳ Queued: 1 ahead");
  })) << child->stdout_text();

  const std::int32_t jobs = arrives(carol, kAlice, "/jobs");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return !edits_of(t, jobs).empty(); }))
      << child->stdout_text();
  EXPECT_EQ(edits_of(jobs).front(),
            "Carol: /f — running\nFriends: /f — queued, 0 ahead\nAlice: /f — queued, 1 ahead");

  const std::int32_t cancel = arrives(friends, kAlice, "/c", second);
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, cancel, "Cancelled 1 job") && edited(t, second, "🚫 Cancelled") &&
           edited(t, third, "⏳ Queued: 0 ahead");
  })) << child->stdout_text();

  release_fabric();
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, running, "pattern hold on: first\n") &&
           edited(t, third, "pattern summarize on: third\n");
  })) << child->stdout_text();
  EXPECT_EQ(edits_of(second), (std::vector<std::string>{"⏳ Queued: 0 ahead", "🚫 Cancelled"}));
  EXPECT_EQ(edits_of(third),
            (std::vector<std::string>{"⏳ Queued: 1 ahead", "⏳ Queued: 0 ahead", "⏳ Running",
                                      "pattern summarize on: third\n"}));
  EXPECT_TRUE(fabric_runs("-p summarize second").empty());
  stop(*child, SIGINT);
}

// Past SORVANEL_QUEUE_MAX waiting jobs a command says the program is busy and a watched chat's
// work is skipped; "/cancel" without a reply stops every job, and then there is nothing left.
TEST_F(JobsHandlersTest, TheQueueIsBoundedAndCancelWithoutAReplyStopsEverything) {
  auto child = start_running({{"SORVANEL_FABRIC_JOBS", "1"}, {"SORVANEL_QUEUE_MAX", "1"}});
  const std::int32_t running = arrives(carol, kAlice, "/f -p hold first");
  const pid_t fabric = running_fabric("-p hold first");
  const std::int32_t waiting = arrives(carol, kAlice, "/f -p summarize second");
  const std::int32_t refused = arrives(carol, kAlice, "/f -p summarize third");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, refused, "🚫 Busy: 1 jobs are waiting; try again later");
  })) << child->stdout_text();
  const std::int32_t link = arrives(friends, kCarol, "https://youtu.be/real");
  ASSERT_TRUE(child->wait_for_line("Skipping message " + std::to_string(link) +
                                   " in Friends(50): 1 jobs are waiting (SORVANEL_QUEUE_MAX)"))
      << child->stdout_text();

  const std::int32_t cancel = arrives(carol, kAlice, "/cancel");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, cancel, "Cancelled 2 jobs") && edited(t, running, "🚫 Cancelled") &&
           edited(t, waiting, "🚫 Cancelled");
  })) << child->stdout_text();
  EXPECT_FALSE(exists(fabric));
  const std::int32_t none = arrives(carol, kAlice, "/j");
  const std::int32_t nothing = arrives(carol, kAlice, "/c");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, none, "No jobs") && edited(t, nothing, "Nothing to cancel");
  })) << child->stdout_text();
  EXPECT_TRUE(fabric_runs("-p summarize").empty());
  EXPECT_TRUE(summaries().empty());
  stop(*child, SIGINT);
}

// "/cancel" replying to a link in a watched chat stops its summary: nothing is posted for it,
// and the chat's next answer, which waited for it, comes.
TEST_F(JobsHandlersTest, CancelReplyingToAWatchedChatsLinkLetsTheNextAnswerThrough) {
  auto child = start_running();
  const std::int32_t held = arrives(friends, kCarol, "https://youtu.be/hold-first");
  const pid_t fabric = running_fabric("-y https://youtu.be/hold-first");
  arrives(friends, kCarol, "https://youtu.be/second");
  running_fabric("-y https://youtu.be/second");
  const std::int32_t cancel = arrives(friends, kAlice, "/cancel", held);
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) {
    return edited(t, cancel, "Cancelled 1 job") && !summaries(t).empty();
  })) << child->stdout_text();
  EXPECT_FALSE(exists(fabric));
  release_fabric();
  std::this_thread::sleep_for(300ms);  // room for a late summary to show
  EXPECT_EQ(summaries(), std::vector<std::string>{"WISDOM of https://youtu.be/second\n"});
  EXPECT_EQ(edits().size(), 1u);
  stop(*child, SIGINT);
}

// Three links arrive while the program is stopped. At the next start the first is summarised,
// then a SIGTERM comes while the second's summary runs. The start after it summarises the
// other two: three summaries in all, in their order.
TEST_F(JobsHandlersTest, ASigtermDuringTheCatchUpRepeatsNothing) {
  auto first_run = start_running();
  stop(*first_run, SIGTERM);
  telegram().call([](fake_dc::FakeTelegram& t) {
    for (const char* link :
         {"https://youtu.be/one", "https://youtu.be/hold-two", "https://youtu.be/three"}) {
      t.add_message(kAlice, friends, kCarol, link);
    }
    return 0;
  });

  auto catching_up = start_running();
  const pid_t held = running_fabric("-y https://youtu.be/hold-two");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return !summaries(t).empty(); }))
      << catching_up->stdout_text();
  stop(*catching_up, SIGTERM);
  EXPECT_FALSE(exists(held));
  EXPECT_EQ(summaries(), std::vector<std::string>{"WISDOM of https://youtu.be/one\n"});

  release_fabric();
  auto next = start_running();
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return summaries(t).size() >= 3; }))
      << next->stdout_text();
  std::this_thread::sleep_for(500ms);  // room for a repeated summary to show
  EXPECT_EQ(summaries(), (std::vector<std::string>{"WISDOM of https://youtu.be/one\n",
                                                   "WISDOM of https://youtu.be/hold-two\n",
                                                   "WISDOM of https://youtu.be/three\n"}));
  EXPECT_EQ(fabric_runs("-y https://youtu.be/one").size(), 1u);
  stop(*next, SIGTERM);
}

// kill -9 right after a watched chat's answer is posted, before the session's update state
// says so: the next start neither runs Fabric for the link again nor posts again.
TEST_F(JobsHandlersTest, AKillAfterAWatchedChatsAnswerRepeatsNothing) {
  auto child = start_running();
  // A message that needs nothing: the update state is saved with it, and what finishes within
  // the next ten seconds waits for the next save.
  arrives(carol, kCarol, "hi");
  const std::int32_t link = arrives(friends, kCarol, "https://youtu.be/real");
  const std::int32_t link_pts = pts();
  ASSERT_TRUE(ledger_holds("f 50 " + std::to_string(link))) << child->stdout_text();
  crash(*child);
  ASSERT_LT(saved_pts(), link_pts) << "the restart would not see the link again";

  auto next = start_running();
  // A later link of the chat is answered after anything the start would repeat for the first.
  arrives(friends, kCarol, "https://youtu.be/later");
  ASSERT_TRUE(eventually([](fake_dc::FakeTelegram& t) { return summaries(t).size() >= 2; }))
      << next->stdout_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"WISDOM of https://youtu.be/real\n",
                                                   "WISDOM of https://youtu.be/later\n"}));
  EXPECT_EQ(fabric_runs("-y https://youtu.be/real").size(), 1u);
  stop(*next, SIGINT);
}

// kill -9 right after a two-part answer to /f in Saved Messages, whose second part is "help":
// the next start runs Fabric no second time, and does not read that part as a command.
TEST_F(JobsHandlersTest, AKillAfterATwoPartAnswerRepeatsNothingAndReadsNoPartBack) {
  auto child = start_running();
  arrives(carol, kCarol, "hi");  // as above: the update state is saved now
  const std::int32_t command = arrives(saved, kAlice, "/f -p two_parts of this");
  const std::int32_t command_pts = pts();
  ASSERT_TRUE(ledger_holds("f 1001 " + std::to_string(command))) << child->stdout_text();
  crash(*child);
  ASSERT_LT(saved_pts(), command_pts) << "the restart would not see the command again";
  const auto sent = telegram().call([](fake_dc::FakeTelegram& t) { return t.sent(); });
  ASSERT_EQ(sent.size(), 2u);  // the greeting and the second part
  EXPECT_EQ(sent[1].peer, saved);
  EXPECT_EQ(sent[1].text, "help");

  // One Fabric place: a repeated run of the command would come before the later one.
  auto next = start_running({{"SORVANEL_FABRIC_JOBS", "1"}});
  const std::int32_t later = arrives(saved, kAlice, "/f -p summarize later");
  ASSERT_TRUE(eventually([&](fake_dc::FakeTelegram& t) { return !edits_of(t, later).empty(); }))
      << next->stdout_text();
  std::this_thread::sleep_for(300ms);  // room for a wrong edit to show
  const auto all_edits = edits();
  ASSERT_EQ(all_edits.size(), 2u) << next->stdout_text();
  EXPECT_EQ(all_edits[0].id, command);
  EXPECT_EQ(all_edits[0].text, std::string(4095, 'x'));
  EXPECT_EQ(all_edits[1].id, later);
  EXPECT_EQ(fabric_runs("-p two_parts").size(), 1u);
  EXPECT_EQ(telegram().call([](fake_dc::FakeTelegram& t) { return t.sent().size(); }),
            3u);  // and the greeting of the second start
  stop(*next, SIGINT);
}

}  // namespace
}  // namespace sorvanel::testing
