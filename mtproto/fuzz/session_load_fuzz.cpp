// libFuzzer target: any bytes through the session file loader. Loading either fails with
// one of the two load errors or gives a session whose bytes load back to the same session.
#include <cstdint>
#include <cstdlib>

#include "mtproto/storage/session_file.hpp"

namespace storage = mtproto::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  storage::SessionData loaded;
  try {
    loaded = storage::load_from_bytes({data, size});
  } catch (const storage::StorageError& e) {
    if (e.kind() != storage::StorageErrorKind::invalid_data) std::abort();
    return 0;
  }
  const auto bytes = storage::serialize(loaded);
  if (storage::load_from_bytes(bytes) != loaded) std::abort();
  return 0;
}
