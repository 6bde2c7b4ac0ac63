// The pushed-message dispatcher: parse, pick the operation by "interface",
// turn failures into the error envelope.
#include "plugin/PushedDispatch.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "plugin/Envelope.h"
#include "plugin/PluginLog.h"

namespace kvx {

std::string replyToPushed(const std::string& message, const RespondFunction& respond) {
  std::string reply;
  try {
    // A parser keeps state after a failure: one per message.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::Dynamic::Var parsed = parser.parse(message);
    Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!object) {
      logPluginError("message cannot be resolved to json", logNotJsonObject);
      reply = errorEnvelope(-1, "message cannot be resolved to json");
    } else if (!object->has("interface")) {
      logPluginError("interface must specified", logInterfaceMissing);
      reply = errorEnvelope(-1, "interface must specified");
    } else {
      const std::string name = object->get("interface").convert<std::string>();
      // A name outside the table gets no reply at all.
      if (const OperationRow* row = findOperation(name)) reply = respond(row->id, *object);
    }
  } catch (const std::exception& e) {
    logPluginError(e.what(), logPushedException);
    reply = errorEnvelope(-1, e.what());
  }
  return reply;
}

} // namespace kvx
