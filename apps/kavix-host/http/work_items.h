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

// The access log line and metrics of one reply, written once the reply is
// out (or known lost): the log names only replies that were delivered.
struct AccessRecord {
  std::string route; // metric label
  std::string method;
  std::string path; // raw, never the query
  int status = 0;
  std::string code;
  Clock::time_point start; // when the request was complete
};

// What a worker needs to answer a request, taken from the connection.
struct Job {
  ParsedRequest request;
  Target target;
  std::string route;                          // metric label
  std::shared_ptr<kvx::WebApiBasic> registry; // null: the push route
  kvx::WebApiBasic::Route handler;            // found once, when the request was decided
  ReplyHead::FieldList cors;
  bool keepAlive = true;
  bool headOnly = false;
  bool direct = true; // the worker writes the reply itself
  Clock::time_point start;
  AccessRecord record; // of the reply, once it is built
};

// What becomes of a request once it is parsed.
struct Decision {
  enum class Kind { reply, work, stream };
  Kind kind = Kind::reply;
  std::string bytes;   // reply: the whole response
  AccessRecord record; // reply: its log line, for when it is out
  bool keepAlive = true;
  Job job; // work; stream: its request, target, CORS fields and keepAlive
};

// How a worker gives its connection back to the loop.
struct HandBack {
  enum class Kind { write, close, abort, idle, stream };
  Kind kind;
  std::string bytes;   // write: what is left to send
  bool close;          // write: close after it
  Job job;             // stream: the request
  AccessRecord record; // write: the reply's log line
};

} // namespace kavix_host
