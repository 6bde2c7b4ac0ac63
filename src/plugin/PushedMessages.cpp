// Pushed messages: the bounded hand-off to the worker pool and, on a pool thread,
// the dispatch (PushedDispatch.cpp) and the reply through the message callback.
#include "plugin/Envelope.h"
#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"
#include "plugin/PushHandOff.h"
#include "plugin/PushedDispatch.h"

namespace kvx {

void MediaServer::pushMessage(std::string message) {
  // The refusal goes out from the plugin's refusal thread: a host may hold
  // its own locks around this call that its callback takes too.
  if (!tryPushMessage(std::move(message))) impl->pushes->refuse();
}

bool MediaServer::tryPushMessage(std::string message) {
  // The task holds the message until its captures are gone; that is what the bound counts.
  std::shared_ptr<void> room = impl->pushes->reserve(message.size());
  if (!room) return false;
  std::shared_ptr<PushHandOff> pushes = impl->pushes;
  MediaServer* self = this;
  // A pool that drops the task releases its room with it; a pool that runs it
  // after the object has gone finds the hand-off closed.
  try {
    impl->workerPool.start([pushes, room = std::move(room), self, message = std::move(message)] {
      if (!pushes->enter()) return;
      struct Leave {
        PushHandOff& hand;
        ~Leave() { hand.leave(); }
      } leave{*pushes};
      self->handlePushed(message);
    });
  } catch (const std::exception&) {
    return false; // the pool could not take it (no thread): the room went with the task
  }
  return true;
}

void MediaServer::handlePushed(const std::string& message) {
  const std::string reply = replyToPushed(
      message, [this](OperationId op, const Poco::JSON::Object& request) { return respondOperation(op, request); });
  // An empty reply (unknown name, answer without "data") is never delivered.
  if (!reply.empty()) deliverMessage(reply);
}

} // namespace kvx
