#pragma once
// The webhooks' part of /host/health: each hook's state and counts, and the
// hooks failing for longer than a minute. A failing receiver is the
// receiver's trouble, not the host's: it does not turn the reply into a 503.
#include <chrono>

#include <Poco/JSON/Object.h>

#include "events/webhook_dispatcher.h"

namespace kavix_host::events {

// {"failing":["name",...],"hooks":[{"name","state","delivered","retried","dropped","queued","queue_bytes",
//  "failing_for_ms","last_error"},...]}; null when no hook is configured.
Poco::JSON::Object::Ptr webhookHealth(const WebhookDispatcher& webhooks,
                                      std::chrono::milliseconds failingAfter = std::chrono::minutes(1));

} // namespace kavix_host::events
