// Fuzz target: any bytes from a plugin or the service, framed as an event
// record, read back as exactly one record with the same text (line ends
// normalised); as a JSON string, always valid JSON; as events.webhooks, a
// clear refusal or a list, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <Poco/JSON/Parser.h>

#include "events/event_record.h"
#include "events/webhook_settings.h"
#include "sse_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using namespace kavix_host::events;

  std::string wire;
  appendSseRecord(wire, "media_event", "00000001-1", text);
  sms_test::SseReader reader;
  const auto records = reader.feed(wire);
  std::string expected;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      expected += '\n';
    } else {
      expected += text[i];
    }
  }
  if (records.size() != 1 || records[0].data != expected || records[0].id != "00000001-1" ||
      records[0].event != "media_event")
    std::abort();

  std::string json = "[";
  appendJsonString(json, text);
  json += "]";
  if (!isUtf8(json)) std::abort();
  try {
    Poco::JSON::Parser parser;
    parser.parse(json);
  } catch (...) {
    std::abort();
  }

  try {
    parseWebhooks(text);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
