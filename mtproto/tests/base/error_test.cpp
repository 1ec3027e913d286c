#include "mtproto/base/error.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace mtproto {
namespace {

TEST(DescribeTest, SaysWhatFailedOrTheCallersOwnFallback) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string expected;
  };
  const Case cases[] = {
      {"library error", std::make_exception_ptr(Error("the peer went away")), "the peer went away"},
      {"standard error", std::make_exception_ptr(std::out_of_range("index 9")), "index 9"},
      {"not an exception", std::make_exception_ptr(42), "unknown failure"},
      {"no failure", nullptr, "the updates ended"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(c.failure, "unknown failure", "the updates ended"), c.expected) << c.name;
  }
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace mtproto
