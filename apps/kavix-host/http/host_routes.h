#pragma once
// What becomes of a parsed request: the host's own routes answered at once,
// a plugin route or a push handed to a worker, an event stream, or a
// refusal. Takes the request and returns the decision; no socket here.
#include <string>

#include "config/host_settings.h"
#include "http/host_hooks.h"
#include "http/plugin_calls.h"
#include "http/work_items.h"

namespace kavix_host {

class HostRoutes {
public:
  HostRoutes(const HttpSettings& settings, const HostHooks& hooks, const PluginCalls& calls)
      : settings_(settings), hooks_(hooks), calls_(calls) {}

  // The loop, or a worker holding the connection. `start`: when the request
  // was complete.
  Decision decide(ParsedRequest request, Target target, bool keepAlive, Clock::time_point start) const;
  // The CORS fields for a reply to `request`.
  ReplyHead::FieldList corsFor(const ParsedRequest& request, bool preflight) const;

private:
  const HttpSettings& settings_;
  const HostHooks& hooks_;
  const PluginCalls& calls_;
};

// A whole response, counted and logged (`route` is the metric label).
Decision answer(const ParsedRequest& request, const Target& target, const std::string& route, const ReplyHead& head,
                const std::string& body, bool keepAlive, Clock::time_point start);
// A JSON refusal {"code":-1,"msg":message} with `status`.
Decision refusal(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                 const std::string& message, bool keepAlive, Clock::time_point start,
                 const ReplyHead::FieldList& fields = {});

} // namespace kavix_host
