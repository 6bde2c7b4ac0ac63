// Pushed messages: the hand-off to the worker pool and, on a pool thread,
// the dispatch (PushedDispatch.cpp) and the reply through the message callback.
#include "plugin/Envelope.h"
#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"
#include "plugin/PushedDispatch.h"

namespace kvx {

void MediaServer::pushMessage(std::string message) {
  // Answered on the caller's thread: nothing of it is kept.
  if (!tryPushMessage(std::move(message))) deliverMessage(errorEnvelope(-1, "too many pushed messages queued"));
}

bool MediaServer::tryPushMessage(std::string message) {
  // The task holds the message until it ends; that is what the bound counts.
  const std::size_t bytes = message.size();
  MediaServer* self = this;
  return impl->workerPool.tryStart([self, message = std::move(message)] { self->handlePushed(message); }, bytes);
}

void MediaServer::handlePushed(const std::string& message) {
  const std::string reply = replyToPushed(
      message, [this](OperationId op, const Poco::JSON::Object& request) { return respondOperation(op, request); });
  // An empty reply (unknown name, answer without "data") is never delivered.
  if (!reply.empty()) deliverMessage(reply);
}

} // namespace kvx
