#pragma once
// Turning an HTTP request into the parameter object handed to route handlers:
// the query string first, then a form body, then a JSON object body; a later
// source replaces members of an earlier one. Pure: text in, object out, so
// that it can be tested and fuzzed alone.
#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Poco/JSON/Object.h>

#include "text_checks.h"

namespace kavix_host {

// A request the host refuses before any handler runs (answered with 400).
class BadRequest : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class BodyKind { none, form, json, other };

// Media type of a Content-Type value, ignoring parameters and letter case.
BodyKind bodyKindOf(const std::string& contentType);

// Adds name=value pairs of an url-encoded text ("a=1&b=x+y"); an empty name
// is skipped, a repeated name keeps its last value. Throws BadRequest for a
// malformed percent escape or a name or value that is not UTF-8 once
// decoded (the message names the parameter).
void addUrlEncoded(const std::string& text, Poco::JSON::Object& params);

// Adds the members of a JSON object text (an empty or blank text adds
// nothing). Throws BadRequest when the text is not JSON, not UTF-8 or not
// an object, or holds a number that would not survive as it was written
// (an integer outside the 64-bit range, a number too large for a double).
void addJsonObject(const std::string& text, Poco::JSON::Object& params);

// The parameters of one request: the query, then the body by its content
// type (a form or a JSON object; other bodies add nothing). A body that looks
// like JSON but is not declared as such is refused rather than guessed.
void addRequestParams(const std::string& query, const std::string& contentType, const std::string& body,
                      Poco::JSON::Object& params);

// Reads at most `limit` bytes of the body into `out`; false when the body is
// longer (what was read is then discarded).
bool readBounded(std::istream& in, std::size_t limit, std::string& out);

// Reads and drops up to `limit` bytes; true when the stream ended within them.
bool discardBounded(std::istream& in, std::size_t limit);

// Compares without an early exit, so the time taken does not tell how many
// leading bytes of a guess were right.
bool constantTimeEquals(const std::string& a, const std::string& b);

} // namespace kavix_host
