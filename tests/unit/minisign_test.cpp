// Signatures made by Debian's minisign, checked by our verifier.

#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace sorvanel::minisign {
namespace {

using testing::minisign_generate;
using testing::minisign_sign;
using testing::read_file;
using testing::write_file;

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    key_ = new testing::MinisignKey(minisign_generate(dir_->path()));
    std::filesystem::create_directories(dir_->path() / "other");
    other_key_ = new testing::MinisignKey(minisign_generate(dir_->path() / "other"));
  }
  static void TearDownTestSuite() {
    delete other_key_;
    delete key_;
    delete dir_;
  }

  std::filesystem::path file(const std::string& name, const std::string& content) {
    const auto path = dir_->path() / name;
    write_file(path, content);
    return path;
  }

  static void verify(const std::string& public_key, const std::string& signature_text,
                     const std::filesystem::path& path) {
    verify_file(parse_public_key(public_key), parse_signature(signature_text), path);
  }

  static testing::TempDir* dir_;
  static testing::MinisignKey* key_;
  static testing::MinisignKey* other_key_;
};

testing::TempDir* MinisignTest::dir_ = nullptr;
testing::MinisignKey* MinisignTest::key_ = nullptr;
testing::MinisignKey* MinisignTest::other_key_ = nullptr;

TEST_F(MinisignTest, SignaturesOfTheToolVerifyInBothFormats) {
  for (bool legacy : {false, true}) {
    const auto path = file(legacy ? "legacy" : "hashed", std::string(200000, 'x') + "end");
    const std::string text = minisign_sign(*key_, path, legacy);
    EXPECT_EQ(parse_signature(text).prehashed, !legacy);
    EXPECT_NO_THROW(verify(key_->public_key, text, path)) << text;
    // The same signature with Windows line ends.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_NO_THROW(verify(key_->public_key, crlf, path));
  }
}

TEST_F(MinisignTest, NothingButTheSignedFileWithItsCommentPasses) {
  const auto path = file("release", "the new executable");
  const std::string good = minisign_sign(*key_, path);
  const std::string good_legacy =
      minisign_sign(*key_, file("release-l", "the new executable"), true);
  const std::string by_other = minisign_sign(*other_key_, file("release-o", "the new executable"));

  auto replace_line = [](std::string text, int index, const std::string& line) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    const std::size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
  };
  auto line = [](const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };

  struct Case {
    const char* name;
    std::string signature;
    std::string file_content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"file changed", good, "the new executablE", "does not match the file"},
      {"file changed, legacy", good_legacy, "the new executablE", "does not match the file"},
      {"trusted comment changed", replace_line(good, 2, line(good, 2) + " "), "the new executable",
       "global signature does not match"},
      {"global signature of another signature", replace_line(good, 3, line(good_legacy, 3)),
       "the new executable", "global signature does not match"},
      {"signed by another key", by_other, "the new executable", "not with the trusted key"},
      {"empty", "", "the new executable", "four lines"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), "the new executable",
       "four lines"},
      {"a fifth line", good + "more\n", "the new executable", "four lines"},
      {"no untrusted comment", replace_line(good, 0, "comment: x"), "the new executable",
       "untrusted comment"},
      {"no trusted comment", replace_line(good, 2, "comment: x"), "the new executable",
       "trusted comment"},
      {"signature not base64", replace_line(good, 1, "!!!!" + line(good, 1).substr(4)),
       "the new executable", "signature line is malformed"},
      {"signature cut short", replace_line(good, 1, line(good, 1).substr(0, 96)),
       "the new executable", "signature line is malformed"},
      {"unknown algorithm", replace_line(good, 1, "RX" + line(good, 1).substr(2)),
       "the new executable", "unknown algorithm"},
      {"global signature not base64", replace_line(good, 3, "%%%%"), "the new executable",
       "global signature is malformed"},
      {"oversized", good + std::string(9000, '#'), "the new executable", "larger than"},
  };
  for (const Case& c : cases) {
    write_file(path, c.file_content);
    try {
      verify(key_->public_key, c.signature, path);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const VerifyError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }

  // The key id alone proves nothing: another key's signature under our key's id fails.
  write_file(path, "the new executable");
  PublicKey ours = parse_public_key(key_->public_key);
  ours.key_id = parse_signature(by_other).key_id;
  EXPECT_THROW(verify_file(ours, parse_signature(by_other), path), VerifyError);
}

TEST_F(MinisignTest, MalformedPublicKeysAreRefused) {
  const std::string& good = key_->public_key;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not base64"},
      {good.substr(0, 55), "not base64"},  // length not a multiple of four
      {good + "AAAA", "bytes instead of 42"},
      {"RX" + good.substr(2), "not an Ed25519 minisign key"},
      {" " + good.substr(1), "not base64"},
  };
  for (const auto& [text, error] : cases) {
    try {
      parse_public_key(text);
      ADD_FAILURE() << text << ": accepted";
    } catch (const VerifyError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << text << ": " << e.what();
    }
  }
  // The key id as minisign prints it on its "untrusted comment" line.
  const std::string pub = read_file(dir_->path() / "test.pub");
  EXPECT_NE(pub.find(key_id_text(parse_public_key(good).key_id)), std::string::npos) << pub;
}

}  // namespace
}  // namespace sorvanel::minisign
