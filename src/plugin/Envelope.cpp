// The JSON forms of an exchange: request envelope, reply text, error envelope.
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"

namespace kvx {

namespace {

std::string compact(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out, 0, -1);
  return out.str();
}

} // namespace

void MediaServer::makeJsonWrap(const Poco::JSON::Object& request, std::string& out) {
  Poco::JSON::Object envelope; // sorted keys: "data", "msg_id", "seq"
  envelope.set("msg_id", 401);
  envelope.set("seq", impl->nextSeq());
  envelope.set("data", request); // a copy: later changes to the caller's object stay out
  out = compact(envelope);
}

void MediaServer::makeJsonResponse(const std::string& answer, std::string& out) {
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  Poco::Dynamic::Var parsed = parser.parse(answer);
  Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
  if (!object) throw Poco::InvalidArgumentException();
  if (!object->has("data")) return;
  Poco::JSON::Object::Ptr data = object->getObject("data");
  if (!data) throw Poco::InvalidArgumentException();
  out = compact(*data);
}

void MediaServer::makeJsonError(int code, const std::string& message, std::string& out) {
  Poco::JSON::Object envelope;
  envelope.set("code", code);
  envelope.set("msg", message);
  out = compact(envelope);
}

} // namespace kvx
