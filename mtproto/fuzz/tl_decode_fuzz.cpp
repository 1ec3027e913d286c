// libFuzzer target: any bytes through the TL decoder. Decoding either fails with
// tl::TlError or gives an object that writes back to bytes which decode to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "mtproto/tl/tl.hpp"

namespace tl = mtproto::tl;

namespace {

void check_round_trip(std::span<const std::uint8_t> data) {
  tl::Ptr<tl::Object> obj;
  try {
    obj = tl::decode(data);
  } catch (const tl::TlError&) {
    return;
  }
  const tl::Bytes once = tl::serialize(*obj);
  const tl::Bytes twice = tl::serialize(*tl::decode(once));
  if (once != twice) std::abort();
}

// The answer to request F, which either fails with tl::TlError or is read whole.
template <class F>
void check_result(std::span<const std::uint8_t> data) {
  try {
    tl::read_result<F>(data);
  } catch (const tl::TlError&) {
  }
}

void check_framing(std::span<const std::uint8_t> data) {
  try {
    tl::Reader r(data);
    const std::uint32_t id = r.read_u32();
    if (id == tl::kMsgContainerId) {
      for (const auto& m : tl::mt::read_msg_container(r)) check_round_trip(m.body);
    } else if (id == tl::kRpcResultId) {
      const auto result = tl::mt::read_rpc_result(r);
      check_result<tl::api::contacts_getContactIDs>(result.result);
      // A boxed type's answer: read through the type's own switch over its constructor ids.
      check_result<tl::api::messages_getDialogs>(result.result);
    }
  } catch (const tl::TlError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_round_trip(bytes);
  check_framing(bytes);
  return 0;
}
