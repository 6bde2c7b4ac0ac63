#pragma once
// The pushed-message dispatcher apart from the plugin object, so that it can
// run without a client (the fuzz target drives it with a stubbed answer).
#include <functional>
#include <string>

#include <Poco/JSON/Object.h>

#include "plugin/OperationTable.h"

namespace kvx {

using RespondFunction = std::function<std::string(OperationId, const Poco::JSON::Object&)>;

// The reply to one pushed message: parse it, pick the operation that its
// "interface" names and run it through `respond`; failures become the error
// envelope and are logged. Empty: nothing to deliver (a name outside the
// table, or an answer without "data").
std::string replyToPushed(const std::string& message, const RespondFunction& respond);

} // namespace kvx
