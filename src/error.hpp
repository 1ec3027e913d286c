#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace sorvanel {

// The program's one error type: a readable description that travels up to whoever
// reports it ("Error: " at start-up, a log line or an answer later on).
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A failure of a file, stream or terminal operation.
class IoError : public Error {
 public:
  enum class Kind {
    Os,           // the operating system refused; code() holds its error number
    InvalidData,  // the bytes read are not what they must be (e.g. not UTF-8)
  };

  IoError(Kind kind, const std::string& message, std::error_code code = {})
      : Error(message), kind_(kind), code_(code) {}

  Kind kind() const { return kind_; }
  std::error_code code() const { return code_; }

 private:
  Kind kind_;
  std::error_code code_;
};

// An IoError for the current errno: "<context>: <system message> (os error N)".
IoError os_error(const std::string& context, int errno_value);
IoError os_error(const std::string& context, std::error_code code);

// An IoError of kind InvalidData: "invalid data: <detail>".
IoError invalid_data(const std::string& detail);

}  // namespace sorvanel
