// Error type of the transport layer: what went wrong with the TCP connection or its framing,
// with a readable message. Cancellation is not an error here: a cancelled operation ends with
// boost::system::system_error(operation_aborted), as every Asio operation does.
#pragma once

#include "mtproto/base/error.hpp"

namespace mtproto::transport {

enum class TransportErrorKind {
  connect_failed,   // resolving or connecting failed (also: the proxy could not connect)
  timeout,          // connecting took longer than allowed
  closed,           // the peer closed the connection, or it was closed here
  malformed_frame,  // bad length, CRC32 or sequence number, or a frame over the size limit
  server_error,     // the server sent a transport error code such as -404
  io,               // any other socket failure
  // SOCKS5 proxy (socks5.hpp): it refused our user name and password, or every
  // authentication method we offered; it broke the protocol.
  proxy_refused_login,
  proxy_protocol,
};

// code(), for server_error: the code as the server sent it, negative (-404, -429, -444, ...).
class TransportError : public KindedError<TransportErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::transport
