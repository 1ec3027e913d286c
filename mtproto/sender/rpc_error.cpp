#include <cctype>
#include <limits>

#include "mtproto/sender/error.hpp"

namespace mtproto::sender {
namespace {

std::string describe_refusal(std::int32_t code, const std::string& message) {
  return "Telegram refused the request: " + message + " (code " + std::to_string(code) + ")";
}

}  // namespace

RpcError::RpcError(std::int32_t code_in, std::string message_in)
    : Error(describe_refusal(code_in, message_in)),
      code(code_in),
      message(std::move(message_in)),
      name(message) {
  // NAME_123: the digits after the last underscore are the value.
  const std::size_t underscore = message.rfind('_');
  if (underscore == std::string::npos || underscore == 0 || underscore + 1 == message.size()) {
    return;
  }
  const std::string_view digits = std::string_view(message).substr(underscore + 1);
  if (digits.size() > 18) return;
  std::int64_t number = 0;
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return;
    number = number * 10 + (c - '0');
  }
  name = message.substr(0, underscore);
  value = number;
}

}  // namespace mtproto::sender
