// The HTTP front's pure parts: the request parser fed whole and byte by
// byte, the parameter checks and the CORS setting.
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/cors.h"
#include "http/http_parser.h"
#include "http/request_params.h"
#include "http/server.h"
#include "test_support.h"

namespace kavix_host {
namespace {

using namespace std::chrono_literals;

// Snapshot of one parser run. The request is held by value, because the parser that produced it is
// local to parse() and gone by the time a test looks at the result.
struct Parsed {
  bool complete = false;
  ParseFailure failure = ParseFailure::none;
  // Sum of what every feed() call reported as taken. It equals the input's length only when the
  // parser left nothing behind.
  std::size_t used = 0;
  ParsedRequest request;
};

// Feeds `bytes` in pieces of `step` bytes (0: at once), keeping what the
// parser did not use for the next piece, as a connection does.
Parsed parse(const std::string& bytes, std::size_t step, bool end, RequestParser::Limits limits = {1024, 64}) {
  // The default limits are 1024 bytes for the head and 64 for the body, small enough for short
  // inputs in the table below to pass them.
  RequestParser parser(limits);
  std::string pending;
  Parsed out;
  std::size_t given = 0;
  // Feeding ends at the first complete request or failure, so later pieces are never offered. A
  // request that is merely cut short leaves the loop with neither set.
  while (given < bytes.size() && !parser.complete() && parser.failure() == ParseFailure::none) {
    // With step 7, an input of 18 bytes goes in as 7, 7 and 4. With step 0 the first round takes
    // everything and the loop ends.
    const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - given);
    pending.append(bytes, given, n);
    given += n;
    const std::size_t used = parser.feed(pending.data(), pending.size());
    // Only the used front is dropped. The rest stays ahead of the next piece, so a line split
    // between two pieces is seen whole later.
    pending.erase(0, used);
    out.used += used;
  }
  // Without this call a truncated request is still waiting for more bytes; finish() is what turns
  // it into ParseFailure::incomplete.
  if (end) parser.finish();
  out.complete = parser.complete();
  out.failure = parser.failure();
  out.request = parser.request();
  return out;
}

TEST(RequestParser, RequestsAndRefusalsAreTheSameWhateverThePieces) {
  struct Case {
    const char* what;
    // A std::string and not a C string, because the TLS row contains zero bytes and gives its
    // length of 11 explicitly.
    std::string bytes;
    bool end; // the peer half-closes after the bytes
    bool complete;
    ParseFailure failure;
    // Compared only when the request completes; for refused rows the empty text is a filler.
    const char* body;
  };
  // The limit rows sit just past the edge. Content-Length 65 is refused from the header alone,
  // before any body byte. Chunk sizes are hexadecimal, so 20 and 21 mean 32 and 33 bytes, 65
  // together, and the refusal comes at the second size line without its data. In the accepted
  // chunked row, "hel" and "lo" join to "hello" and the extension ";x=y" is skipped. The TLS row
  // has no line end, so it must be refused without waiting for one.
  const Case cases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", false, true, ParseFailure::none, ""},
      {"blank lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true, ParseFailure::none, ""},
      {"length body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, true, ParseFailure::none, "hello"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       false, true, ParseFailure::none, "hello"},
      {"length cut by the end", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nhello", true, false,
       ParseFailure::incomplete, ""},
      {"chunked without the last chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
       false, ParseFailure::incomplete, ""},
      {"head cut by the end", "GET / HTTP/1.1\r\nHost:", true, false, ParseFailure::incomplete, ""},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, false,
       ParseFailure::badChunk, ""},
      {"length abc", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", false, false, ParseFailure::badContentLength,
       ""},
      {"length 2^64", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, false,
       ParseFailure::badContentLength, ""},
      {"two lengths that differ", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, false,
       ParseFailure::badContentLength, ""},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, false,
       ParseFailure::badTransferEncoding, ""},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       false, ParseFailure::badTransferEncoding, ""},
      {"declared body over the limit", "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", false, false,
       ParseFailure::bodyTooLarge, ""},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", false,
       false, ParseFailure::bodyTooLarge, ""},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", false, false,
       ParseFailure::headerTooLarge, ""},
      {"no version", "GET /\r\n\r\n", false, false, ParseFailure::malformed, ""},
      {"HTTP/2", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, false, ParseFailure::malformed, ""},
      {"field without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, false, ParseFailure::malformed, ""},
      {"TLS hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), false, false,
       ParseFailure::malformed, ""},
  };
  for (const auto& c : cases) {
    // Step 1 breaks the input between every two bytes, also inside CRLF pairs and chunk sizes;
    // step 7 mixes whole and split tokens in one piece.
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      const Parsed p = parse(c.bytes, step, c.end);
      EXPECT_EQ(p.complete, c.complete);
      // Compared as integers so that a mismatch prints as plain numbers.
      EXPECT_EQ(static_cast<int>(p.failure), static_cast<int>(c.failure));
      if (c.complete) {
        EXPECT_EQ(p.request.body, c.body);
        // Blank lines before the request and the closing empty line after the last chunk count as
        // used too; otherwise they would be left over for the next request on the connection.
        EXPECT_EQ(p.used, c.bytes.size());
      }
    }
  }
}

TEST(RequestParser, TheRequestKeepsItsLineFieldsAndFraming) {
  const std::string bytes = "POST /x?y=1 HTTP/1.0\r\nConnection: keep-alive\r\nX-Api-Secret: s\r\n"
                            "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nab";
  const Parsed p = parse(bytes, 0, false);
  ASSERT_TRUE(p.complete);
  EXPECT_EQ(p.request.method, "POST");
  EXPECT_EQ(p.request.target, "/x?y=1");
  // The version is one integer, so HTTP/1.0 reads as 10.
  EXPECT_EQ(p.request.version, 10);
  // HTTP/1.0 closes by default, so true can only come from the Connection field. The two checks at
  // the end of this test cover the 1.0 default and an explicit close under 1.1.
  EXPECT_TRUE(p.request.keepAlive);
  EXPECT_TRUE(p.request.expectContinue);
  EXPECT_TRUE(p.request.hasBody);
  // Field names match whatever their case. The assertion stops the test here because the next line
  // dereferences the pointer.
  ASSERT_NE(p.request.field("x-api-SECRET"), nullptr);
  EXPECT_EQ(*p.request.field("x-api-SECRET"), "s");
  // An absent field gives a null pointer, so callers must check before dereferencing.
  EXPECT_EQ(p.request.field("Origin"), nullptr);
  EXPECT_FALSE(parse("GET / HTTP/1.0\r\n\r\n", 0, false).request.keepAlive);
  EXPECT_FALSE(parse("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, false).request.keepAlive);
}

TEST(RequestParser, ItStopsAtTheEndOfARequestAndStartsOverAfterReset) {
  const std::string first = "GET /1 HTTP/1.1\r\n\r\n";
  const std::string both = first + "GET /2 HTTP/1.1\r\n\r\n";
  RequestParser parser({1024, 64});
  // Both requests are offered at once, 38 bytes, but only the 19 of the first are taken. The
  // caller keeps the rest.
  EXPECT_EQ(parser.feed(both.data(), both.size()), first.size());
  ASSERT_TRUE(parser.complete());
  // A complete parser takes nothing more until reset(), so the second request cannot run into the
  // first one's result.
  EXPECT_EQ(parser.feed(both.data() + first.size(), both.size() - first.size()), 0u);
  parser.reset();
  EXPECT_FALSE(parser.started());
  EXPECT_EQ(parser.feed(both.data() + first.size(), both.size() - first.size()), both.size() - first.size());
  EXPECT_EQ(parser.request().target, "/2");
}

TEST(RequestParams, Utf8IsCheckedByTheRules) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused sequences would decode to something if the rules were loose: C0 AF and E0 80 AF
  // both to U+002F, ED A0 80 to U+D800, and F4 90 80 80 to U+110000.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},             // é
      {"\xE2\x82\xAC", true},         // €
      {"\xF0\x9F\x98\x80", true},     // an emoji
      {"\xF4\x8F\xBF\xBF", true},     // U+10FFFF
      {"\xFF\xFE", false},            // never in UTF-8
      {"\xC0\xAF", false},            // overlong '/'
      {"\xE0\x80\xAF", false},        // overlong
      {"\xED\xA0\x80", false},        // a surrogate
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
      {"\xC3", false},                // cut short
      {"a\xE2\x82", false},           // cut short
      {"\x80", false},                // a continuation alone
      {std::string("a\0b", 3), true}, // U+0000 is a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(RequestParams, RefusalsNameWhatToMend) {
  struct Case {
    const char* what;
    std::string query;
    std::string contentType;
    std::string body;
    const char* message; // nullptr: accepted
  };
  // Integers are accepted from -2^63 to 2^64-1, and one step past either end is refused, not
  // rounded to a double. 1e300 fits a double, while 1e999 does not. The message names the member
  // only when the number is its direct value; inside an array it says "JSON body". For forms,
  // leading blanks before the brace still count as JSON, but "a={x}" does not.
  const Case cases[] = {
      {"bad UTF-8 in a query value", "app=%FF%FE", "", "", "parameter app is not valid UTF-8"},
      {"bad UTF-8 in a form value", "", "application/x-www-form-urlencoded", "a=1&stream=%C0%AF",
       "parameter stream is not valid UTF-8"},
      {"bad UTF-8 in a name", "%FF=1", "", "", "a parameter name is not valid UTF-8"},
      {"UTF-8 text", "app=%C3%A9", "", "", nullptr},
      {"int64 min", "", "application/json", R"({"v":-9223372036854775808})", nullptr},
      {"below int64", "", "application/json", R"({"v":-9223372036854775809})",
       "integer out of the 64-bit range in JSON member v"},
      {"uint64 max", "", "application/json", R"({"v":18446744073709551615})", nullptr},
      {"past uint64", "", "application/json", R"({"v":18446744073709551616})",
       "integer out of the 64-bit range in JSON member v"},
      {"2^70 in an array", "", "application/json", R"({"v":[1180591620717411303424]})",
       "integer out of the 64-bit range in JSON body"},
      {"digits in a text are no number", "", "application/json", R"({"v":"99999999999999999999999"})", nullptr},
      {"1e999", "", "application/json", R"({"v":1e999})", "number out of range in JSON member v"},
      {"1e300", "", "application/json", R"({"v":1e300})", nullptr},
      {"lone low surrogate", "", "application/json", R"({"v":"\udc00"})", "malformed JSON body"},
      {"high surrogate without its pair", "", "application/json", R"({"v":"\ud83dx"})", "malformed JSON body"},
      {"surrogate pair", "", "application/json", R"({"v":"\ud83d\ude00"})", nullptr},
      {"raw bytes that are no UTF-8", "", "application/json", "{\"v\":\"\xFF\"}", "malformed JSON body"},
      {"JSON as a form", "", "application/x-www-form-urlencoded", " \n{\"app\":\"live\"}",
       "body looks like JSON: send Content-Type: application/json"},
      // only a form body would be misread; any other body is ignored
      {"JSON without a type", "", "", "{}", nullptr},
      {"JSON as text", "", "text/plain", "{\"a\":1}", nullptr},
      {"a form that is a form", "", "application/x-www-form-urlencoded", "a={x}", nullptr},
      {"text that is no JSON", "", "text/plain", "hello {", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Poco::JSON::Object params;
    try {
      addRequestParams(c.query, c.contentType, c.body, params);
      // Reached only when nothing was thrown, so a row that expects a refusal fails here.
      EXPECT_EQ(c.message, nullptr) << "accepted";
    } catch (const BadRequest& e) {
      // A refusal of a row meant to pass ends the whole test, and the rows after it do not run.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A text/plain body is ignored: the query's parameters reach the service as they are.
TEST(RequestParams, ATextBodyIsIgnoredAndTheQueryCounts) {
  Poco::JSON::Object params;
  // The body has its own app value, so if it were read in place of the query's, "other" would show
  // in the output.
  addRequestParams("app=live&stream=demo", "text/plain; charset=utf-8", R"({"app":"other"})", params);
  std::ostringstream out;
  params.stringify(out, 0, -1);
  EXPECT_EQ(out.str(), R"({"app":"live","stream":"demo"})");
}

TEST(RequestParams, NumbersWithinRangeKeepTheirValue) {
  Poco::JSON::Object params;
  // Calls the JSON step directly, with no query or content type involved.
  addJsonObject(R"({"min":-9223372036854775808,"max":18446744073709551615,"n":7})", params);
  std::ostringstream out;
  params.stringify(out, 0, -1);
  // Members come out sorted by name, not in the order they were given. The maximum, 2^64-1, is
  // beyond a signed 64-bit integer and would lose its last digits as a double, so the exact text
  // shows it was kept whole.
  EXPECT_EQ(out.str(), R"({"max":18446744073709551615,"min":-9223372036854775808,"n":7})");
}

TEST(CorsOrigins, ListsAndCommaTextsOfOriginsOnly) {
  // An empty setting is valid and means no origins; it does not throw.
  EXPECT_EQ(parseCorsOrigins(""), std::vector<std::string>{});
  EXPECT_EQ(parseCorsOrigins(R"(["http://a.test:8080","https://b.test"])"),
            (std::vector<std::string>{"http://a.test:8080", "https://b.test"}));
  // In the comma form, blanks around each entry are trimmed, and an IPv6 host keeps its brackets
  // and port.
  EXPECT_EQ(parseCorsOrigins(" http://a.test , https://[::1]:9000"),
            (std::vector<std::string>{"http://a.test", "https://[::1]:9000"}));
  // An origin is http or https plus a host and an optional port. The rows break this with a
  // wildcard, a path, a missing scheme, an empty host and another scheme; the list rows hold
  // numbers or lack the closing bracket.
  for (const char* bad : {"*", "http://a.test/path", "a.test", "[1,2]", "[\"http://a.test\"", "http://", "ftp://x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseCorsOrigins(bad), std::invalid_argument);
  }
}

} // namespace
} // namespace kavix_host
