// Telethon (python3-telethon) is the independent peer of several checks. scripts/setup.sh
// installs it, so a machine without it fails those checks rather than skipping them in
// silence; SORVANEL_ALLOW_NO_TELETHON=1 turns them into skips on a machine that lacks it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "mtproto/tests/support/test_support.hpp"

#define REQUIRE_TELETHON()                                                              \
  do {                                                                                  \
    if (!::mtproto::crypto::test::telethon_available()) {                               \
      const char* allow = std::getenv("SORVANEL_ALLOW_NO_TELETHON");                    \
      if (allow != nullptr && std::string_view(allow) == "1") {                         \
        GTEST_SKIP() << "python3-telethon is not installed";                            \
      }                                                                                 \
      FAIL() << "python3-telethon is not installed (scripts/setup.sh installs it; set " \
                "SORVANEL_ALLOW_NO_TELETHON=1 to skip the Telethon checks)";            \
    }                                                                                   \
  } while (false)
