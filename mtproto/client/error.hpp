// Errors of the client's own making. Refusals by the server stay sender::RpcError (code and
// name, e.g. 400 PHONE_CODE_INVALID), failed connections the lower layers' errors.
#pragma once

#include <string>

#include "mtproto/base/error.hpp"

namespace mtproto::client {

enum class ClientErrorKind {
  sign_up_required,   // the phone number has no account
  password,           // the two-step-verification data is unusable
  unexpected_answer,  // an answer of a type the request should not give
  gave_up,            // the connection could not be restored
  no_media,           // nothing to download
  not_uploadable,     // a file that cannot be uploaded (empty, too large)
  not_found,          // a chat or message the client cannot address
};

class ClientError : public KindedError<ClientErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace mtproto::client
