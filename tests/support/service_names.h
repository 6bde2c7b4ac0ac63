#pragma once
// The RPC names of this system, for test peers that answer by method name:
// rpc_server maps function ids back only to names it is given.
#include <string>
#include <vector>

namespace sms_test {

inline const std::vector<std::string>& service_names() {
  static const std::vector<std::string> names{
      "hello",    "getSmsConfig", "setSmsConfig", "getConfig",   "setConfig",      "getMediaList",    "closeStream",
      "isOnline", "startRecord",  "stopRecord",   "isRecording", "createGBDevice", "destroyGBDevice", "media_event"};
  return names;
}

} // namespace sms_test
