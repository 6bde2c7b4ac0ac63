#include "rpc/req_result.h"

namespace sms_rpc {

msgpack::object_handle req_result::unpack_or_mismatch() const {
  try {
    return unpack_body(body_);
  } catch (const std::exception&) {
    throw std::invalid_argument("unpack failed: Args not match!");
  }
}

} // namespace sms_rpc
