// The wrapper that introduces a connection to the server: the first API request on every
// connection goes out as invokeWithLayer(layer, initConnection(api_id, identity..., query)).
#pragma once

#include <cstdint>

#include "mtproto/sender/identity.hpp"
#include "mtproto/tl/types.hpp"

namespace mtproto::sender {

// `request`: the boxed request to wrap. Returns the boxed invokeWithLayer.
tl::Bytes wrap_in_init_connection(const tl::Bytes& request, std::int32_t layer, std::int32_t api_id,
                                  const ConnectionIdentity& identity);

}  // namespace mtproto::sender
