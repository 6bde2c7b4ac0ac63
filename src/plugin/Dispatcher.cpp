// Pushed messages: parse, pick the operation by "interface", reply through
// the message callback. Runs on a worker-pool thread.
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "plugin/OperationTable.h"
#include "plugin/PluginLog.h"

namespace kvx {

void MediaServer::handlePushed(const std::string& message) {
  std::string reply;
  try {
    // A parser keeps state after a failure: one per message.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::Dynamic::Var parsed = parser.parse(message);
    Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();
    if (!object) {
      logPluginError("message cannot be resolved to json", logNotJsonObject);
      makeJsonError(-1, "message cannot be resolved to json", reply);
    } else if (!object->has("interface")) {
      logPluginError("interface must specified", logInterfaceMissing);
      makeJsonError(-1, "interface must specified", reply);
    } else {
      const std::string name = object->get("interface").convert<std::string>();
      // A name outside the table gets no reply at all.
      if (const OperationRow* row = findPushed(name)) reply = (this->*row->response)(*object);
    }
  } catch (const std::exception& e) {
    logPluginError(e.what(), logPushedException);
    makeJsonError(-1, e.what(), reply);
  }
  // An empty reply (unknown name, answer without "data") is never delivered.
  if (!reply.empty()) deliverMessage(reply);
}

} // namespace kvx
