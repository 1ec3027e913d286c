// Helpers for every layer's tests: hex conversion and running Debian's python3 as a child
// process (an independent implementation to check our results against).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/crypto/bytes.hpp"

namespace mtproto::crypto::test {

Bytes from_hex(std::string_view hex);  // whitespace ignored
std::string to_hex(ByteView bytes);    // upper case

struct ChildResult {
  int exit_code = -1;
  std::string output;  // stdout
};

// Runs /usr/bin/python3 -c `script` with `input` on stdin (no shell involved).
ChildResult run_python(const std::string& script, std::string_view input = {},
                       const std::vector<std::string>& args = {});

// Whether /usr/bin/python3 can import Telethon (tests check it with REQUIRE_TELETHON()).
bool telethon_available();

}  // namespace mtproto::crypto::test
