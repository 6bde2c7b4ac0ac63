// Fuzz target: the plugin's request path from JSON text to the request
// envelope and back, with the RPC answer stubbed. The input is a pushed
// message, optionally followed by a NUL byte and the answer the service
// gives; without one the service echoes the envelope. An answer starting with
// \x01 is the service's error instead, with the rest as its text.
//
// Drives what the plugin itself runs (sms_plugin_core): the dispatcher of
// pushed messages, the MQTT surface's property checks, the Response form
// (wrap, call, unwrap) and the error envelopes. A crash, a leak, an
// exception out of the dispatcher or a malformed envelope is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "plugin/Envelope.h"
#include "plugin/OperationTable.h"
#include "plugin/PushedDispatch.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// What the plugin promises of a request envelope, whatever the request held.
void checkEnvelope(const std::string& envelope, std::int32_t seq) {
  Poco::JSON::Object::Ptr object;
  try {
    object = parseObject(envelope);
  } catch (const std::exception&) {
    finding("the request envelope is no JSON object");
  }
  if (!object || object->size() != 3 || !object->getObject("data")) finding("the envelope's members");
  if (object->getValue<int>("msg_id") != 401 || object->getValue<std::int32_t>("seq") != seq) {
    finding("msg_id or seq");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string message = input.substr(0, split);
  const bool echo = split == std::string::npos;
  const std::string answer = echo ? std::string() : input.substr(split + 1);

  std::int32_t seq = 0;
  std::string reply;
  try {
    reply = kvx::replyToPushed(message, [&](kvx::OperationId op, const Poco::JSON::Object& request) {
      // what an MQTT topic of the same operation would refuse
      if (auto refusal = kvx::missingProperty(kvx::operationRow(op), request)) {
        if (refusal->find(" property must provide") == std::string_view::npos) finding("refusal text");
      }
      ++seq;
      return kvx::respondWith(request, seq, [&](std::string envelope) -> std::string {
        checkEnvelope(envelope, seq);
        if (echo) return envelope;
        if (!answer.empty() && answer[0] == '\x01') throw std::logic_error(answer.substr(1));
        return answer;
      });
    });
  } catch (...) {
    finding("an exception left the dispatcher");
  }
  // Replies built from the service's own text are not checked for JSON: they
  // carry its bytes whole. With the envelope echoed, every reply is JSON.
  if (echo && !reply.empty()) {
    try {
      (void)parseObject(reply);
    } catch (const std::exception&) {
      finding("the reply to an echoed envelope is no JSON object");
    }
  }
  return 0;
}
