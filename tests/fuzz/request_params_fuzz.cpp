// Fuzz target: the host's request parameters (query, form or JSON body ->
// parameter object) with its UTF-8 and number checks.
// Input: byte 0 picks the content type, the rest is the query, a NUL, then
// the body. Whatever is accepted must come out as JSON the host's own parser
// reads back, in valid UTF-8: that is what goes to the media service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include "http/request_params.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const types[] = {"", "application/x-www-form-urlencoded", "application/json",
                                      "Application/JSON; charset=utf-8", "text/plain"};
  const std::string contentType = types[data[0] % 5];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string query = rest.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : rest.substr(split + 1);

  Poco::JSON::Object params;
  try {
    kavix_host::addRequestParams(query, contentType, body, params);
  } catch (const kavix_host::BadRequest&) {
    return 0;
  }
  std::ostringstream out;
  params.stringify(out, 0, -1);
  const std::string text = out.str();
  if (!kavix_host::isValidUtf8(text)) std::abort();
  try {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    if (!parser.parse(text).extract<Poco::JSON::Object::Ptr>()) std::abort();
  } catch (const std::exception&) {
    std::abort();
  }
  return 0;
}
