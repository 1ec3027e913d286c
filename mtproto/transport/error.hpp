// Error type of the transport layer: what went wrong with the TCP connection or its framing,
// with a readable message. Cancellation is not an error here: a cancelled operation ends with
// boost::system::system_error(operation_aborted), as every Asio operation does.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mtproto::transport {

class TransportError : public std::runtime_error {
 public:
  enum class Kind {
    connect_failed,   // resolving or connecting failed
    timeout,          // connecting took longer than allowed
    closed,           // the peer closed the connection, or it was closed here
    malformed_frame,  // bad length, CRC32 or sequence number, or a frame over the size limit
    server_error,     // the server sent a transport error code such as -404
    io,               // any other socket failure
  };

  TransportError(Kind kind, const std::string& message, std::int32_t code = 0)
      : std::runtime_error(message), kind_(kind), code_(code) {}

  Kind kind() const noexcept { return kind_; }
  // For server_error: the code as the server sent it, negative (-404, -429, -444, ...).
  std::int32_t code() const noexcept { return code_; }

 private:
  Kind kind_;
  std::int32_t code_;
};

}  // namespace mtproto::transport
