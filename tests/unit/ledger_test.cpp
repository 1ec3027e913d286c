#include "handlers/ledger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "error.hpp"
#include "logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::handlers {
namespace {

using testing::LogCapture;
using testing::TempDir;

TEST(Ledger, RemembersFinishedAndPostedMessagesAcrossARestart) {
  TempDir dir;
  const auto path = dir.path() / "sorvanel.ledger";
  {
    Ledger ledger = Ledger::open(path);
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written before the first entry
    ledger.record_finished({42, 7});
    ledger.record({{Ledger::Kind::posted, {42, 8}}, {Ledger::Kind::finished, {-5, 1}}});
  }
  EXPECT_EQ(testing::file_mode(path), 0600u);
  // Only the ledger itself is left in the folder: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const Ledger reopened = Ledger::open(path);
  EXPECT_TRUE(reopened.finished({42, 7}));
  EXPECT_FALSE(reopened.posted({42, 7}));
  EXPECT_TRUE(reopened.posted({42, 8}));
  EXPECT_FALSE(reopened.finished({42, 8}));
  EXPECT_TRUE(reopened.known({-5, 1}));
  EXPECT_FALSE(reopened.known({42, 9}));
  EXPECT_FALSE(reopened.known({43, 7}));  // the id is per chat
}

TEST(Ledger, KeepsOnlyTheNewestEntries) {
  TempDir dir;
  const auto path = dir.path() / "sorvanel.ledger";
  {
    Ledger ledger = Ledger::open(path, 3);
    for (std::int32_t id = 1; id <= 5; ++id) ledger.record_finished({1, id});
    ledger.record_finished({1, 5});  // a repeat adds nothing
    EXPECT_EQ(ledger.size(), 3u);
    EXPECT_FALSE(ledger.known({1, 2}));
    EXPECT_TRUE(ledger.known({1, 3}));
  }
  // A file of more entries than the capacity (an older, larger bound) loads its newest ones.
  const Ledger smaller = Ledger::open(path, 2);
  EXPECT_EQ(smaller.size(), 2u);
  EXPECT_FALSE(smaller.known({1, 3}));
  EXPECT_TRUE(smaller.known({1, 4}));
  EXPECT_TRUE(smaller.known({1, 5}));
}

TEST(Ledger, RefusesAFileThatIsNoLedgerOfThisVersion) {
  const struct {
    const char* content;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"sorvanel-ledger 2\n", "not a ledger of this version"},
      {"{\"chat_ids\":[]}\n", "not a ledger of this version"},
      {"sorvanel-ledger 1\nf 1 2\nf 1 3", "its last line is cut off"},
      {"sorvanel-ledger 1\nf 1 2\nx 1 3\n", "line 3 is no entry"},
      {"sorvanel-ledger 1\nf 1\n", "line 2 is no entry"},
      {"sorvanel-ledger 1\nf 1 99999999999\n", "line 2 is no entry"},
      {"sorvanel-ledger 1\np 1 2 3\n", "line 2 is no entry"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "sorvanel.ledger";
    testing::write_file(path, c.content);
    try {
      (void)Ledger::open(path);
      ADD_FAILURE() << "accepted: " << c.content;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid ledger \"" + path.string() + "\": " + c.why);
    }
  }
}

TEST(Ledger, AFailedWriteIsLoggedAndTheEntriesStay) {
  TempDir dir;
  const auto path = dir.path() / "gone" / "sorvanel.ledger";
  Ledger ledger = Ledger::open(path);
  LogCapture log(logging::target::handlers);
  ledger.record_posted({9, 9});
  EXPECT_TRUE(ledger.posted({9, 9}));
  EXPECT_NE(log.text().find("WARN  [sorvanel::handlers] Failed to save the ledger"),
            std::string::npos)
      << log.text();
  // Once the folder is back, the next write carries the earlier entry too.
  std::filesystem::create_directory(dir.path() / "gone");
  ledger.record_finished({9, 10});
  const Ledger reopened = Ledger::open(path);
  EXPECT_TRUE(reopened.posted({9, 9}));
  EXPECT_TRUE(reopened.finished({9, 10}));
}

}  // namespace
}  // namespace sorvanel::handlers
