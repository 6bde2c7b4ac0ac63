// The webhooks' part of /host/health.
#include "events/webhook_health.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>

namespace kavix_host::events {

// Turns one status snapshot of the dispatcher into JSON, or returns null when it has no hooks.
// Each hook becomes one object, and the same threshold test sets its state and decides whether its
// name joins the failing list, so the two agree.
Poco::JSON::Object::Ptr webhookHealth(const WebhookDispatcher& webhooks, std::chrono::milliseconds failingAfter) {
  if (webhooks.empty()) return nullptr;
  Poco::JSON::Array::Ptr failing = new Poco::JSON::Array;
  Poco::JSON::Array::Ptr hooks = new Poco::JSON::Array;
  for (const auto& s : webhooks.status()) {
    Poco::JSON::Object::Ptr hook = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
    // Strictly longer: with the default of 60000 ms, a hook failing for exactly 60000 is still
    // "retrying" and at 60001 it is "failing".
    const bool over = s.failingFor && *s.failingFor > failingAfter;
    hook->set("name", s.name);
    hook->set("state", !s.failingFor ? "ok" : over ? "failing" : "retrying");
    hook->set("delivered", s.delivered);
    hook->set("retried", s.retried);
    hook->set("dropped", s.dropped);
    hook->set("queued", s.queued);
    hook->set("queue_bytes", s.queueBytes);
    hook->set("failing_for_ms", s.failingFor ? Poco::Dynamic::Var(s.failingFor->count()) : Poco::Dynamic::Var());
    hook->set("last_error", s.lastError);
    if (over) failing->add(s.name);
    hooks->add(hook);
  }
  Poco::JSON::Object::Ptr out = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
  out->set("failing", failing);
  out->set("hooks", hooks);
  return out;
}

} // namespace kavix_host::events
