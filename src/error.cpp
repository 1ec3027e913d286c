#include "error.hpp"

namespace sorvanel {

IoError os_error(const std::string& context, std::error_code code) {
  return IoError(
      IoError::Kind::Os,
      context + ": " + code.message() + " (os error " + std::to_string(code.value()) + ")", code);
}

IoError os_error(const std::string& context, int errno_value) {
  return os_error(context, std::error_code(errno_value, std::generic_category()));
}

IoError invalid_data(const std::string& detail) {
  return IoError(IoError::Kind::InvalidData, "invalid data: " + detail);
}

}  // namespace sorvanel
