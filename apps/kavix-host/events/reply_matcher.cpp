// Telling replies to pushed messages from media events.
#include "events/reply_matcher.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace kavix_host::events {

// Decides whether a plugin's text answers a push by combining the unanswered pushes with a test of
// the text's shape. pushed adds a time at the back of the deque, refused takes back the newest,
// and classify expires old ones from the front, then spends the oldest on a text that passes
// looksLikeReply. Replies are counted, not paired with particular pushes.
void ReplyMatcher::pushed(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.size() >= maxPending_) pending_.pop_front();
  pending_.push_back(now);
}

void ReplyMatcher::refused() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_.empty()) pending_.pop_back();
}

bool ReplyMatcher::looksLikeReply(std::string_view text) {
  if (text.empty() || text.front() != '{') return false;
  try {
    Poco::JSON::Parser parser; // fresh: a parser reused after a failure misreads
    const Poco::Dynamic::Var value = parser.parse(std::string(text));
    const auto& object = value.extract<Poco::JSON::Object::Ptr>();
    if (!object || object->has("event") || !object->has("code")) return false;
    return object->get("code").isInteger();
  } catch (const Poco::Exception&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

RecordKind ReplyMatcher::classify(std::string_view text, Clock::time_point now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!pending_.empty() && now - pending_.front() > expiry_) pending_.pop_front();
    if (pending_.empty()) return RecordKind::mediaEvent;
  }
  // parsed outside the lock; another text may take the push meanwhile
  if (!looksLikeReply(text)) return RecordKind::mediaEvent;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because another thread may have used up the last push during the parse, and
  // pop_front on an empty deque is undefined.
  if (pending_.empty()) return RecordKind::mediaEvent;
  pending_.pop_front();
  return RecordKind::pushReply;
}

} // namespace kavix_host::events
