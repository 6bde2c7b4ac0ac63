#pragma once
// The values that pass between the HTTP parts: a request's target, the work
// a worker does for it, the decision taken on it, and how a worker gives its
// connection back.
#include <chrono>
#include <memory>
#include <string>

#include "KavixCommon.h"
#include "http/http_adapters.h"
#include "http/http_parser.h"
#include "http/request_target.h"

namespace kavix_host {

using Clock = std::chrono::steady_clock;

inline const std::string jsonType = "application/json";

inline ReplyHead jsonHead(int status) {
  ReplyHead head;
  head.status = status;
  head.fields.emplace_back("Content-Type", jsonType);
  return head;
}

// What a worker needs to answer a request, taken from the connection.
struct Job {
  ParsedRequest request;
  Target target;
  std::string route;                          // metric label
  std::shared_ptr<kvx::WebApiBasic> registry; // null: the push route
  ReplyHead::FieldList cors;
  bool keepAlive = true;
  bool headOnly = false;
  bool direct = true; // the worker writes the reply itself
  Clock::time_point start;
};

// What becomes of a request once it is parsed.
struct Decision {
  enum class Kind { reply, work, stream };
  Kind kind = Kind::reply;
  std::string bytes; // reply: the whole response, counted and logged already
  bool keepAlive = true;
  Job job; // work; stream: its request, target, CORS fields and keepAlive
};

// How a worker gives its connection back to the loop.
struct HandBack {
  enum class Kind { write, close, abort, idle, stream };
  Kind kind;
  std::string bytes; // write: what is left to send
  bool close;        // write: close after it
  Job job;           // stream: the request
};

} // namespace kavix_host
