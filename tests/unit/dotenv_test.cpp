#include "dotenv.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sorvanel::dotenv {
namespace {

TEST(DotEnvParse, ReadsTheCommonSyntax) {
  const auto vars = parse(
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value   \n"
      "export EXPORTED=yes\n"
      "EMPTY=\n"
      "TRAILING=kept # but not this comment\n"
      "HASH=a#b\n"
      "SINGLE='no $escapes \\n here'\n"
      "DOUBLE=\"line\\nnext \\\"quoted\\\" \\\\ \\$\"\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=windows\r\n"
      "dotted.key_1=x\n");
  const Variables expected = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"EMPTY", ""},
      {"TRAILING", "kept"},
      {"HASH", "a#b"},
      {"SINGLE", "no $escapes \\n here"},
      {"DOUBLE", "line\nnext \"quoted\" \\ $"},
      {"MULTI", "first\nsecond"},
      {"CRLF", "windows"},
      {"dotted.key_1", "x"},
  };
  EXPECT_EQ(vars, expected);
}

TEST(DotEnvParse, ABadLineEndsTheFileThere) {
  const char* bad_lines[] = {
      "no equals sign",     "1KEY=starts with a digit",  "KEY-DASH=x",     "OPEN=\"never closed",
      "OPEN='never closed", "AFTER=\"quoted\" trailing", "ESCAPE=\"\\q\"", "=no key",
  };
  for (const char* bad : bad_lines) {
    const auto vars = parse(std::string("BEFORE=1\n") + bad + "\nAFTER=2\n");
    EXPECT_EQ(vars, (Variables{{"BEFORE", "1"}})) << bad;
  }
}

TEST(DotEnvFind, TakesTheNearestFileUpwards) {
  testing::TempDir temp;
  const auto deep = temp.path() / "a" / "b";
  std::filesystem::create_directories(deep);
  testing::write_file(temp.path() / ".env", "X=1\n");
  EXPECT_EQ(find(deep), temp.path() / ".env");
  testing::write_file(temp.path() / "a" / ".env", "X=2\n");
  EXPECT_EQ(find(deep), temp.path() / "a" / ".env");
  // A directory of that name is not the file.
  std::filesystem::create_directory(deep / ".env");
  EXPECT_EQ(find(deep), temp.path() / "a" / ".env");
}

}  // namespace
}  // namespace sorvanel::dotenv
