/*
 * Forwards static calls to MediaServer's private methods and to the state behind its impl pointer,
 * keeping nothing itself. It works only while MediaServer grants this struct access.
 */
#pragma once
// White-box access to the private parts of MediaServer for tests.
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"

namespace kvx {

struct MediaServerTestAccess {
  static std::string wrap(MediaServer& m, const Poco::JSON::Object& request) {
    std::string out;
    m.makeJsonWrap(request, out);
    return out;
  }
  // The by-value `out` lets a test pass in earlier text and see what becomes of it.
  static std::string response(MediaServer& m, const std::string& answer, std::string out = std::string()) {
    m.makeJsonResponse(answer, out);
    return out;
  }
  static std::string error(MediaServer& m, int code, const std::string& message) {
    std::string out = "left over";
    // Filled beforehand, so text that is kept or appended to shows in the result.
    m.makeJsonError(code, message, out);
    return out;
  }
  // Lets a test begin near a limit, such as 2147483647.
  static void setSeq(MediaServer& m, std::int32_t value) { m.impl->requestSeq.store(value); }
  static std::int32_t seq(MediaServer& m) { return m.impl->requestSeq.load(); }
  // Runs the pushed-message task on the calling thread.
  static void handlePushed(MediaServer& m, const std::string& message) { m.handlePushed(message); }
  static void relay(MediaServer& m, std::string_view payload) { m.relayEvent(payload); }
  static bool hasClient(MediaServer& m) { return static_cast<bool>(m.impl->client()); }
};

} // namespace kvx
