// Decides what becomes of each parsed request, and builds the replies the
// host gives itself.
#include "http/host_routes.h"

#include <functional>

#include "http/access_log.h"
#include "http/cors.h"

namespace kavix_host {

// Sorts a request in a fixed order: unknown path, CORS preflight, plugin route, wrong method,
// immediate host reply, then stream or push. Replies known at once are rendered to bytes with
// their access record; the rest leave as a job that takes over the request and target. The order
// matters, since a preflight must be answered before the method check would turn its OPTIONS into
// a 405. Hooks run on the calling thread, so a slow one holds up its caller.
Decision HostRoutes::decide(ParsedRequest request, Target target, bool keepAlive, Clock::time_point start) const {
  const std::string& method = request.method;
  const std::string& path = target.path;
  const bool preflight =
      method == "OPTIONS" && request.field("Origin") && request.field("Access-Control-Request-Method");
  const bool hostRoute = path == "/host/health" || path == "/host/ready" || path == "/metrics" ||
                         path == "/host/messages" || path == "/host/push";
  kvx::WebApiBasic::Route handler;
  std::shared_ptr<kvx::WebApiBasic> registry = hostRoute ? nullptr : calls_.registryFor(path, handler);
  // Unknown paths share the label "other", so clients cannot create a new metric label with each
  // path they try.
  const std::string route = hostRoute || registry ? path : std::string("other");

  if (!hostRoute && !registry) {
    return refusal(request, target, "other", 404, "not found", keepAlive, start, corsFor(request, false));
  }
  // The host answers preflights itself: no plugin sees them.
  if (preflight) {
    ReplyHead head;
    head.status = 204;
    // An origin that is not allowed still gets the 204, but without CORS fields, and the browser
    // then blocks the real request.
    head.fields = corsFor(request, true);
    return answer(request, target, route, head, "", keepAlive, start);
  }
  // Runs at most once per call, because it moves the registry, handler, request and target out of
  // the enclosing scope.
  auto work = [&](Decision::Kind kind) {
    Decision decision;
    decision.kind = kind;
    Job& job = decision.job;
    job.route = route;
    job.registry = std::move(registry);
    job.handler = std::move(handler);
    job.cors = corsFor(request, false);
    job.keepAlive = keepAlive;
    // method refers into request, so this and the CORS lookup must come before request is moved
    // below.
    job.headOnly = method == "HEAD";
    job.start = start;
    job.request = std::move(request);
    job.target = std::move(target);
    return decision;
  };
  if (registry) return work(Decision::Kind::work);

  const char* allowed = path == "/host/push" ? "POST" : "GET";
  // HEAD is accepted wherever GET is, but not on the push route, whose allowed method starts with
  // P.
  const bool allowedMethod = method == allowed || (allowed[0] == 'G' && method == "HEAD");
  if (!allowedMethod) {
    ReplyHead::FieldList fields = corsFor(request, false);
    fields.emplace_back("Allow", allowed);
    return refusal(request, target, route, 405, "method not allowed", keepAlive, start, fields);
  }
  // Stays null for the stream and push routes, which fall through to a job. A hook that is known
  // but not set is a different case and answers 503.
  const std::function<HostReply()>* hook = path == "/host/health"  ? &hooks_.health
                                           : path == "/host/ready" ? &hooks_.ready
                                           : path == "/metrics"    ? &hooks_.metrics
                                                                   : nullptr;
  if (hook) {
    HostReply reply = *hook ? (*hook)() : HostReply{503, jsonType, makeJsonDefault(-1, "not available")};
    ReplyHead head;
    head.status = reply.status;
    head.fields = corsFor(request, false);
    head.fields.emplace_back("Content-Type", reply.contentType);
    return answer(request, target, route, head, reply.body, keepAlive, start);
  }
  return work(path == "/host/messages" ? Decision::Kind::stream : Decision::Kind::work);
}

// Renders the reply and its log record together. The full body is passed even for HEAD, so that
// the length and the code label are those a GET would have; only the body bytes are dropped.
Decision answer(const ParsedRequest& request, const Target& target, const std::string& route, const ReplyHead& head,
                const std::string& body, bool keepAlive, Clock::time_point start) {
  Decision decision;
  decision.keepAlive = keepAlive;
  // 256 is a rough allowance for the head, to spare regrowth; a longer head still fits.
  decision.bytes.reserve(256 + body.size());
  appendResponse(decision.bytes, request.version, head, body, keepAlive, request.method == "HEAD");
  decision.record =
      AccessRecord{route, request.method, target.rawPath, head.status, codeLabel(contentTypeOf(head), body), start};
  return decision;
}

// The caller's fields follow those of the JSON head, which is how a 405 carries both its CORS
// fields and Allow.
Decision refusal(const ParsedRequest& request, const Target& target, const std::string& route, int status,
                 const std::string& message, bool keepAlive, Clock::time_point start,
                 const ReplyHead::FieldList& fields) {
  ReplyHead head = jsonHead(status);
  head.fields.insert(head.fields.end(), fields.begin(), fields.end());
  return answer(request, target, route, head, makeJsonDefault(-1, message), keepAlive, start);
}

// With no origins configured, replies carry no CORS fields and the request's Origin is not even
// looked up.
ReplyHead::FieldList HostRoutes::corsFor(const ParsedRequest& request, bool preflight) const {
  if (settings_.corsOrigins.empty()) return {};
  return corsFields(settings_.corsOrigins, request.field("Origin"), preflight);
}

} // namespace kavix_host
