#include "mtproto/base/error.hpp"

namespace mtproto {

std::string describe(const std::exception_ptr& failure, std::string_view unknown,
                     std::string_view none) {
  if (!failure) return std::string(none);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace mtproto
