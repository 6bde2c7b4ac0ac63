#pragma once
// Tells a plugin's replies to pushed messages from its media events: both
// reach the host through the plugin's one message callback, as bare texts.
// A text is a reply when the host has a push to that plugin still
// unanswered and the text has the reply envelope's shape (a JSON object with
// an integer "code" and no "event"); anything else is a media event.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>

#include "events/event_record.h"

namespace kavix_host::events {

class ReplyMatcher {
public:
  using Clock = std::chrono::steady_clock;
  // A push without a reply after `expiry` gets none (a name the plugin does
  // not serve, an answer without data): it stops being waited for.
  explicit ReplyMatcher(std::chrono::milliseconds expiry = std::chrono::seconds(30), std::size_t maxPending = 10000)
      : expiry_(expiry), maxPending_(maxPending) {}

  // Any thread: a message was pushed to the plugin (told before it is
  // handed over, so that its reply always finds it), or the plugin refused
  // the last one told (it will not answer it).
  void pushed(Clock::time_point now);
  void refused();
  // Any thread: the kind of a text that the plugin delivered.
  RecordKind classify(std::string_view text, Clock::time_point now);

  // The envelope test alone.
  static bool looksLikeReply(std::string_view text);

private:
  const std::chrono::milliseconds expiry_;
  const std::size_t maxPending_;
  std::mutex mutex_;                      // guards pending_
  std::deque<Clock::time_point> pending_; // when each unanswered push was made
};

} // namespace kavix_host::events
