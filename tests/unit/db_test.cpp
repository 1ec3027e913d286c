#include "db.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <sstream>

#include "error.hpp"
#include "logging.hpp"
#include "support/temp_dir.hpp"
#include "whisper/transcript_language.hpp"

namespace sorvanel {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::write_file;

TEST(AppDataJson, ReadsEveryAcceptedForm) {
  const AppData full{7, "hash", {1, -2}, "small", "de"};
  const AppData defaulted{7, "hash", {1, -2}, "BaseEn", "english"};
  const AppData old_form{7, "hash", {1, -2}, "small", "english"};
  struct Case {
    std::string json;
    AppData expected;
  };
  const Case cases[] = {
      {R"({"api_id":7,"api_hash":"hash","chat_ids":[1,-2],"whisper_model":"small",)"
       R"("transcript_language":"de"})",
       full},
      {" {\n\t\"whisper_model\" : \"small\" ,\r\n \"chat_ids\":[ 1 , -2 ], \"api_hash\":\"hash\","
       "\"transcript_language\":\"de\",\"api_id\":7 } \n",
       full},
      // Written before the transcript language was kept.
      {R"({"api_id":7,"api_hash":"hash","chat_ids":[1,-2],"whisper_model":"small"})", old_form},
      {R"([7,"hash",[1,-2],"small"])", old_form},
      {R"({"api_id":7,"api_hash":"hash","chat_ids":[1,-2]})", defaulted},
      {R"({"api_id":7,"x":{"y":1,"y":2},"api_hash":"hash","chat_ids":[1,-2],"z":null})", defaulted},
      {R"([7,"hash",[1,-2],"small","de"])", full},
      {R"([7,"hash",[1,-2]])", defaulted},
      {R"({"api_id":-2147483648,"api_hash":"","chat_ids":[9223372036854775807,-9223372036854775808]})",
       AppData{INT32_MIN, "", {INT64_MAX, INT64_MIN}, "BaseEn", "english"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_data(c.json), c.expected) << c.json;
}

TEST(AppDataJson, RefusesBrokenRecordsWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse error"},
      {"{", "parse error"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[]} x)", "parse error"},
      {R"({"api_hash":"h","chat_ids":[]})", "missing field `api_id`"},
      {R"({"api_id":1,"chat_ids":[]})", "missing field `api_hash`"},
      {R"({"api_id":1,"api_hash":"h"})", "missing field `chat_ids`"},
      {R"({"api_id":1,"api_hash":"h","api_hash":"i","chat_ids":[]})", "duplicate field `api_hash`"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[],"extra":1,"extra":2})", "a field appears twice"},
      {R"({"api_id":2147483648,"api_hash":"h","chat_ids":[]})", "`api_id` is out of range"},
      {R"({"api_id":-2147483649,"api_hash":"h","chat_ids":[]})", "out of range"},
      {R"({"api_id":1.5,"api_hash":"h","chat_ids":[]})",
       "`api_id` must be an integer, not a fractional number"},
      {R"({"api_id":"1","api_hash":"h","chat_ids":[]})",
       "`api_id` must be an integer, not a string"},
      {R"({"api_id":1,"api_hash":2,"chat_ids":[]})", "`api_hash` must be a string"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":{}})", "`chat_ids` must be an array"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[1,"2"]})", "`chat_ids` must be an integer"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[9223372036854775808]})", "out of range"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[],"whisper_model":null})",
       "`whisper_model` must be a string, not null"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[],"transcript_language":["de"]})",
       "`transcript_language` must be a string, not an array"},
      {R"({"api_id":1,"api_hash":"h","chat_ids":[],"transcript_language":"de",)"
       R"("transcript_language":"ru"})",
       "duplicate field `transcript_language`"},
      {R"([1,"h"])", "expected an array of 3 to 5 values, found 2"},
      {R"([1,"h",[],"m","de",5])", "expected an array of 3 to 5 values, found 6"},
      {R"([1,"h",[],"m",5])", "`transcript_language` must be a string, not an integer"},
      {R"("text")", "expected an object or an array, found a string"},
      {"{\"api_id\":1,\"api_hash\":\"\xff\",\"chat_ids\":[]}", "parse error"},
  };
  for (const auto& [json, reason] : cases) {
    try {
      parse_app_data(json);
      ADD_FAILURE() << json << " was accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos)
          << json << " -> " << e.what();
      EXPECT_FALSE(std::string(e.what()).starts_with("[json.exception")) << e.what();
    }
  }
}

// The data file holds the api_hash: whatever is wrong with it, the error must not quote it.
TEST(AppDataJson, ErrorsNeverQuoteTheFile) {
  const char* cases[] = {
      R"({"api_id":1,"api_hash":"S3CRET)",
      R"({"api_id":1,"api_hash":S3CRET,"chat_ids":[]})",
      "{\"api_id\":1,\"api_hash\":\"S3CRET\xff\",\"chat_ids\":[]}",
      R"({"api_id":1,"api_hash":"h","chat_ids":[]} S3CRET)",
      R"({"api_id":1,"api_hash":"h","chat_ids":[],"S3CRET":1,"S3CRET":2})",
      R"({"api_id":913372036854,"api_hash":"h","chat_ids":[]})",
      R"({"api_id":1,"api_hash":"h","chat_ids":[9913372036854775809]})",
  };
  for (const char* json : cases) {
    try {
      parse_app_data(json);
      ADD_FAILURE() << json << " was accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.find("S3CRET"), std::string::npos) << message;
      EXPECT_EQ(message.find("91337"), std::string::npos) << message;
    }
  }
}

TEST(AppDataJson, WritesTheCompactFormByteForByte) {
  EXPECT_EQ(to_json(AppData{12345, "abc", {}, "BaseEn", "english"}),
            R"({"api_id":12345,"api_hash":"abc","chat_ids":[],"whisper_model":"BaseEn",)"
            R"("transcript_language":"english"})");
  EXPECT_EQ(
      to_json(AppData{-1, "q\"b\\s\n\t\x01/\xc3\xa9", {-1001234567890, 5, 5}, "", "de"}),
      "{\"api_id\":-1,\"api_hash\":\"q\\\"b\\\\s\\n\\t\\u0001/\xc3\xa9\","
      "\"chat_ids\":[-1001234567890,5,5],\"whisper_model\":\"\",\"transcript_language\":\"de\"}");
}

// Sources for a first run: given variables, scripted answers, and a record of the questions.
struct FakeSources {
  std::map<std::string, std::string> env;
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  std::vector<std::string> asked_secretly;
  bool fail_asking = false;
  // Whether a refused answer may be asked for again (a person at a terminal), and the reasons
  // told.
  bool terminal = false;
  std::vector<std::string> told;

  FirstRunSources sources() {
    return {[this](const char* name) -> std::optional<std::string> {
              auto it = env.find(name);
              if (it == env.end()) return std::nullopt;
              return it->second;
            },
            [this](std::string_view question, bool secret) -> std::string {
              asked.emplace_back(question);
              if (secret) asked_secretly.emplace_back(question);
              if (fail_asking) throw invalid_data("stream did not contain valid UTF-8");
              if (answers.empty()) throw NoConsoleError();
              std::string a = answers.front();
              answers.erase(answers.begin());
              return a;
            },
            [this](std::string_view reason) {
              if (terminal) told.emplace_back(reason);
              return terminal;
            }};
  }
};

class DatabaseTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return temp_.path() / "data"; }
  std::filesystem::path data_file() const { return data_dir() / "sorvanel.json"; }
  // Files in ./data other than the record and the cache (left-over temporary files).
  std::vector<std::string> strays() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      const auto name = entry.path().filename().string();
      if (name != "sorvanel.json" && name != "cache") names.push_back(name);
    }
    return names;
  }

  testing::TempDir temp_;
};

TEST_F(DatabaseTest, FirstRunTakesTheEnvironmentAndAsksNothing) {
  FakeSources fake;
  fake.env = {{"TELEGRAM_API_ID", "12345"},
              {"TELEGRAM_API_HASH", " spaced hash "},
              {"CHAT_IDS", " 1 ,\t-1001234567890\xe3\x80\x80, 1"},
              {"WHISPER_MODEL", ""}};
  Database db = Database::new_(data_dir(), fake.sources());
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(db.data(), (AppData{12345, " spaced hash ", {1, -1001234567890, 1}, ""}));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "cache"));
  // Building the record does not write it.
  EXPECT_FALSE(std::filesystem::exists(data_file()));
}

TEST_F(DatabaseTest, FirstRunAsksForTheIdBeforeTheHash) {
  FakeSources fake;
  fake.answers = {"77", "h"};
  fake.env = {{"CHAT_IDS", ""}};
  Database db = Database::new_(data_dir(), fake.sources());
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"Telegram api_id: ", "Telegram api_hash: "}));
  // The api_hash is a credential: typed without echo.
  EXPECT_EQ(fake.asked_secretly, (std::vector<std::string>{"Telegram api_hash: "}));
  EXPECT_EQ(db.data(), (AppData{77, "h", {}, "BaseEn"}));
}

// At a terminal a refused answer is asked for again after a line with its reason, at most three
// times more; elsewhere the first refusal stands (FirstRunFailures).
TEST_F(DatabaseTest, RefusedAnswersAreAskedForAgainAtATerminal) {
  const std::string not_a_number = "\": invalid digit found in string";
  struct Case {
    std::vector<std::string> answers;
    std::vector<std::string> told;
    std::optional<AppData> data;  // or the error's beginning
    std::string error;
  };
  const Case cases[] = {
      {{"x1", "", "42", "h"},
       {"Invalid Telegram api_id \"x1" + not_a_number,
        "Invalid Telegram api_id \"\": cannot parse integer from empty string"},
       AppData{42, "h", {}, "BaseEn"},
       ""},
      {{"42", "", "h"},
       {"Invalid Telegram api_hash: it is empty"},
       AppData{42, "h", {}, "BaseEn"},
       ""},
      {{"a", "b", "c", "d"},
       {"Invalid Telegram api_id \"a" + not_a_number, "Invalid Telegram api_id \"b" + not_a_number,
        "Invalid Telegram api_id \"c" + not_a_number},
       std::nullopt,
       "Invalid Telegram api_id \"d" + not_a_number},
      // The input ends while the question is asked again.
      {{"a"}, {"Invalid Telegram api_id \"a" + not_a_number}, std::nullopt, "not signed in yet"},
  };
  for (const auto& c : cases) {
    FakeSources fake;
    fake.answers = c.answers;
    fake.terminal = true;
    try {
      Database db = Database::new_(data_dir(), fake.sources());
      EXPECT_EQ(db.data(), c.data) << c.answers.front();
    } catch (const Error& e) {
      EXPECT_FALSE(c.data) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
    EXPECT_EQ(fake.told, c.told);
    EXPECT_TRUE(fake.answers.empty()) << c.answers.front();
  }
}

TEST_F(DatabaseTest, FirstRunFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> answers;
    bool fail_asking;
    std::string message;
    std::size_t questions;
  };
  const Case cases[] = {
      {{}, {""}, false, "Invalid Telegram api_id \"\": cannot parse integer from empty string", 1},
      // An empty api_hash is no credential, though it is not checked otherwise.
      {{}, {"1", ""}, false, "Invalid Telegram api_hash: it is empty", 2},
      // The input ended: said as it is, not as a failure to read.
      {{}, {}, false, "not signed in yet, and there is no console to ask on", 1},
      {{{"TELEGRAM_API_ID", "5"}}, {}, false, "not signed in yet, and there is no console", 1},
      {{{"TELEGRAM_API_ID", " 5"}}, {}, false, "Invalid Telegram api_id \" 5\": invalid digit", 0},
      {{},
       {},
       true,
       "Unable to continue without a Telegram api_id. invalid data: stream did not contain "
       "valid UTF-8",
       1},
      {{{"TELEGRAM_API_ID", "5"}},
       {},
       true,
       "Unable to continue without a Telegram api_hash. invalid data",
       1},
      {{{"TELEGRAM_API_ID", "5"}, {"TELEGRAM_API_HASH", "h"}, {"CHAT_IDS", ",1"}},
       {},
       false,
       "Invalid chat id \"\" in CHAT_IDS",
       0},
      {{{"TELEGRAM_API_ID", "5"}, {"TELEGRAM_API_HASH", "h"}, {"CHAT_IDS", "1, x"}},
       {},
       false,
       "Invalid chat id \"x\" in CHAT_IDS: invalid digit found in string",
       0},
  };
  for (const auto& c : cases) {
    FakeSources fake;
    fake.env = c.env;
    fake.answers = c.answers;
    fake.fail_asking = c.fail_asking;
    try {
      Database::new_(data_dir(), fake.sources());
      ADD_FAILURE() << c.message << ": no error";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    EXPECT_EQ(fake.asked.size(), c.questions) << c.message;
  }
}

TEST_F(DatabaseTest, SaveWritesTheCompactFileOwnerOnlyAndLeavesNothingElse) {
  FakeSources fake;
  fake.env = {{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "h"}};
  Database db = Database::new_(data_dir(), fake.sources());
  const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen the mode
  db.save();
  ::umask(old_umask);
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":1,"api_hash":"h","chat_ids":[],"whisper_model":"BaseEn",)"
            R"("transcript_language":"english"})");
  EXPECT_EQ(file_mode(data_file()), 0600u);
  EXPECT_TRUE(strays().empty());

  // An existing file readable by others is replaced by an owner-only one.
  ::chmod(data_file().c_str(), 0644);
  db.save();
  EXPECT_EQ(file_mode(data_file()), 0600u);
}

TEST_F(DatabaseTest, OperationsWriteThrough) {
  std::filesystem::create_directories(data_dir());
  write_file(data_file(), R"({"api_id":1,"api_hash":"h","chat_ids":[3]})");
  FakeSources fake;
  Database db = Database::new_(data_dir(), fake.sources());
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(db.data(), (AppData{1, "h", {3}, "BaseEn"}));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cache"));  // only a first run makes it

  auto file_ids = [&] { return parse_app_data(read_file(data_file())).chat_ids; };
  db.add_chat_id(5);
  db.add_chat_id(3);  // listed twice now
  EXPECT_EQ(file_ids(), (std::vector<std::int64_t>{3, 5, 3}));
  EXPECT_EQ(db.get_chat_ids(), file_ids());
  db.remove_chat_id(3);  // every occurrence
  EXPECT_EQ(file_ids(), (std::vector<std::int64_t>{5}));

  // Removing an absent id still rewrites the file.
  write_file(data_file(), "stale");
  db.remove_chat_id(42);
  EXPECT_EQ(file_ids(), (std::vector<std::int64_t>{5}));

  EXPECT_EQ(db.set_whisper_model("medium"), "Set whisper model to: medium");
  EXPECT_EQ(parse_app_data(read_file(data_file())).whisper_model, "medium");
  EXPECT_EQ(db.data().whisper_model, "medium");
  EXPECT_TRUE(strays().empty());
}

// The transcript language is stored in its normal form, whatever the way in: the first run's
// WHISPER_LANGUAGE, the file, the setter. A value that is none of the accepted ones never gets in.
TEST_F(DatabaseTest, TranscriptLanguageIsCheckedAndKeptInItsNormalForm) {
  const std::string accepted = "accepted values: english, original, en, zh, de, es, ru, ";
  struct Case {
    std::optional<std::string> variable;
    std::string stored;  // empty: start-up stops
  };
  for (const Case& c : {Case{std::nullopt, "english"}, Case{" Original ", "original"},
                        Case{"DE", "de"}, Case{"haw", "haw"}, Case{"", ""}, Case{"klingon", ""},
                        Case{"german", ""}, Case{"d e", ""}}) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    std::filesystem::remove_all(data_dir());
    FakeSources fake;
    fake.env = {{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "h"}};
    if (c.variable) fake.env["WHISPER_LANGUAGE"] = *c.variable;
    try {
      const Database db = Database::new_(data_dir(), fake.sources());
      EXPECT_EQ(db.data().transcript_language, c.stored);
    } catch (const Error& e) {
      EXPECT_EQ(c.stored, "") << e.what();
      EXPECT_TRUE(
          std::string(e.what()).starts_with("Invalid WHISPER_LANGUAGE: the transcript "
                                            "language \"" +
                                            *c.variable + "\" is unknown; " + accepted))
          << e.what();
    }
  }

  // A file of the old form loads with the default, and the next write adds the key.
  FakeSources fake;
  std::filesystem::create_directories(data_dir());
  write_file(data_file(), R"({"api_id":1,"api_hash":"h","chat_ids":[],"whisper_model":"tiny"})");
  Database db = Database::new_(data_dir(), fake.sources());
  EXPECT_EQ(db.data().transcript_language, "english");
  db.save();
  EXPECT_EQ(read_file(data_file()),
            R"({"api_id":1,"api_hash":"h","chat_ids":[],"whisper_model":"tiny",)"
            R"("transcript_language":"english"})");

  EXPECT_EQ(db.set_transcript_language(" RU "), "Set transcript language to: ru");
  EXPECT_EQ(Database::new_(data_dir(), fake.sources()).data(), db.data());
  const std::string before = read_file(data_file());
  EXPECT_EQ(db.set_transcript_language("russian"),
            "Unknown transcript language \"russian\". Accepted values: " +
                whisper::transcript_language_list());
  EXPECT_EQ(db.data().transcript_language, "ru");
  EXPECT_EQ(read_file(data_file()), before);

  // In the file, the same rules: the normal form of a known value, else no start.
  write_file(data_file(),
             R"({"api_id":1,"api_hash":"h","chat_ids":[],"transcript_language":" Ja"})");
  EXPECT_EQ(Database::new_(data_dir(), fake.sources()).data().transcript_language, "ja");
  const std::string unknown =
      R"({"api_id":1,"api_hash":"h","chat_ids":[],"transcript_language":"xx"})";
  write_file(data_file(), unknown);
  try {
    Database::new_(data_dir(), fake.sources());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Invalid data file \"" + data_file().string() +
        "\": the transcript language \"xx\" is unknown; " + accepted))
        << e.what();
  }
  EXPECT_EQ(read_file(data_file()), unknown);
  EXPECT_TRUE(fake.asked.empty());
}

TEST_F(DatabaseTest, LoadFailureNamesTheFileAndTheCause) {
  std::filesystem::create_directories(data_dir());
  FakeSources fake;

  write_file(data_file(), R"({"api_id":1})");
  try {
    Database::new_(data_dir(), fake.sources());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid data file \"" + data_file().string() + "\": missing field `api_hash`");
  }

  // Any entry at the path counts as the file; a directory cannot be read.
  std::filesystem::remove(data_file());
  std::filesystem::create_directory(data_file());
  try {
    Database::new_(data_dir(), fake.sources());
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to read the data file"), std::string::npos);
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  EXPECT_TRUE(fake.asked.empty());
}

TEST_F(DatabaseTest, FailedSaveIsLoggedAndTheChangeStaysInMemory) {
  FakeSources fake;
  fake.env = {{"TELEGRAM_API_ID", "1"}, {"TELEGRAM_API_HASH", "secret-hash"}};
  Database db = Database::new_(data_dir(), fake.sources());

  std::ostringstream captured;
  auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  capture->set_formatter(std::make_unique<logging::LineFormatter>(false));
  auto log = logging::get("sorvanel::db");
  log->sinks().push_back(capture);

  std::filesystem::remove_all(data_dir());  // nowhere to write
  db.add_chat_id(9);
  log->sinks().pop_back();

  EXPECT_EQ(db.get_chat_ids(), (std::vector<std::int64_t>{9}));
  const std::string line = captured.str();
  EXPECT_NE(line.find("ERROR [sorvanel::db] Failed to save \"" + data_file().string() + "\": "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("No such file or directory"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret-hash"), std::string::npos);
}

}  // namespace
}  // namespace sorvanel
