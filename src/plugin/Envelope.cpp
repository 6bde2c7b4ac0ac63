// The JSON forms of an exchange: request envelope, reply text, error envelope.
#include "plugin/Envelope.h"

#include <sstream>

#include <Poco/Exception.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

namespace kvx {

namespace {

std::string compact(const Poco::JSON::Object& object) {
  std::ostringstream out;
  object.stringify(out, 0, -1);
  return out.str();
}

} // namespace

std::string wrapRequest(const Poco::JSON::Object& request, std::int32_t seq) {
  // Written around the request's own text, in the sorted key order a JSON
  // object of the three would have: putting the request into an envelope
  // object would copy the whole parameter object twice.
  std::ostringstream out;
  out << "{\"data\":";
  request.stringify(out, 0, -1);
  out << ",\"msg_id\":401,\"seq\":" << seq << '}';
  return out.str();
}

void unwrapAnswer(const std::string& answer, std::string& out) {
  // A parser keeps state after a failure: one per answer.
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  Poco::Dynamic::Var parsed = parser.parse(answer);
  Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
  if (!object) throw Poco::InvalidArgumentException();
  if (!object->has("data")) return;
  Poco::JSON::Object::Ptr data = object->getObject("data");
  if (!data) throw Poco::InvalidArgumentException();
  out = compact(*data);
}

std::string errorEnvelope(int code, const std::string& message) {
  Poco::JSON::Object envelope;
  envelope.set("code", code);
  envelope.set("msg", message);
  return compact(envelope);
}

std::string respondWith(const Poco::JSON::Object& request, std::int32_t seq,
                        const std::function<std::string(std::string)>& call) {
  try {
    const std::string answer = call(wrapRequest(request, seq));
    std::string reply;
    unwrapAnswer(answer, reply);
    return reply;
  } catch (const std::exception& e) {
    return errorEnvelope(-1, e.what());
  }
}

} // namespace kvx
