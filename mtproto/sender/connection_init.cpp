#include "mtproto/sender/connection_init.hpp"

#include "mtproto/tl/generated/api.hpp"
#include "mtproto/tl/raw_object.hpp"

namespace mtproto::sender {

tl::Bytes wrap_in_init_connection(const tl::Bytes& request, std::int32_t layer, std::int32_t api_id,
                                  const ConnectionIdentity& identity) {
  auto init = tl::make<tl::api::initConnection>();
  init->api_id = api_id;
  init->device_model = identity.device_model;
  init->system_version = identity.system_version;
  init->app_version = identity.app_version;
  init->system_lang_code = identity.system_lang_code;
  init->lang_pack = "";
  init->lang_code = identity.lang_code;
  init->query = tl::Ptr<tl::Object>(new tl::RawObject(request));

  tl::api::invokeWithLayer outer;
  outer.layer = layer;
  outer.query = std::move(init);
  return tl::serialize(outer);
}

}  // namespace mtproto::sender
