// Pushed messages: the hand-off to the worker pool and, on a pool thread,
// the dispatch (PushedDispatch.cpp) and the reply through the message callback.
#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"
#include "plugin/PushedDispatch.h"

namespace kvx {

void MediaServer::pushMessage(std::string message) {
  MediaServer* self = this;
  impl->workerPool.start([self, message = std::move(message)] { self->handlePushed(message); });
}

void MediaServer::handlePushed(const std::string& message) {
  const std::string reply = replyToPushed(
      message, [this](OperationId op, const Poco::JSON::Object& request) { return respondOperation(op, request); });
  // An empty reply (unknown name, answer without "data") is never delivered.
  if (!reply.empty()) deliverMessage(reply);
}

} // namespace kvx
