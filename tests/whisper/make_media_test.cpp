// The set-up test of a test run: makes the whisper tests' media and model once, in the folder
// CTest names, for every later test process to share.
#include <gtest/gtest.h>

#include <cstdlib>

#include "whisper/fixtures.hpp"

TEST(TestMedia, MadeOnceForTheRun) {
  const char* dir = std::getenv("SORVANEL_TEST_MEDIA_DIR");
  ASSERT_TRUE(dir != nullptr && *dir != '\0') << "SORVANEL_TEST_MEDIA_DIR is not set";
  sorvanel::testing::make_media_fixtures(dir);
}
