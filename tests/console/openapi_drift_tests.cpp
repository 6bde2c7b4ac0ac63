// The OpenAPI document against the code and the running stack:
// - its paths are exactly the routes the plugin registers (loaded here the
//   way the host loads it), the console's routes and the host's own routes,
//   and the running host serves each of them;
// - its required parameters are, in order, what the plugin's MQTT validation
//   demands: for each operation a message with only the documented members
//   passes, and every shorter prefix is refused naming the next member;
// - every documented request example, sent to the running stack, gets a reply
//   that fits the documented schema, and the reply's code, msg and members
//   match the response example of the same name.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/RegularExpression.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "console_routes.h"
#include "plugins/plugin_loader.h"
#include "probes.h"
#include "stack.h"
#include "test_support.h"

namespace e2e {
namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

// A documented path that starts with this belongs to the plugin, and what follows is the
// operation's name: "/index/api/sms/closeStream" gives "closeStream". The same name ends the MQTT
// topic in the validation test.
const std::string pluginPrefix = "/index/api/sms/";
// Served by the HTTP front itself, not from a registry: nothing to enumerate.
const std::set<std::string> frontRoutes = {"/host/health", "/host/ready", "/host/messages", "/host/push", "/metrics"};

// Objects keep the document's member order: examples run in document order.
Var parseOrdered(const std::string& text) {
  // The argument true makes the handler keep members in the order of the text; by default Poco
  // sorts them by name. The parser takes over the handler, so nothing is deleted here.
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
  return parser.parse(text);
}

// Binary mode keeps the bytes as they are on disk, because the result is also compared byte for
// byte with what the host serves. A file that can't be opened gives an empty string.
std::string readSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parser hands out nested objects and arrays as shared pointers, so the exact pointer type is
// the test. A Var that held an Object by value would not count as one.
bool isObject(const Var& v) { return v.type() == typeid(Object::Ptr); }
bool isArray(const Var& v) { return v.type() == typeid(Array::Ptr); }
// Null for any other kind of value, so callers can test the result instead of catching a bad cast.
Object::Ptr obj(const Var& v) { return isObject(v) ? v.extract<Object::Ptr>() : nullptr; }
Array::Ptr arr(const Var& v) { return isArray(v) ? v.extract<Array::Ptr>() : nullptr; }

// One-line JSON text, used both for messages and to compare values. Strings keep their quotes, so
// "1" and 1 stay different. Members are written in their stored order, so two objects compare
// equal only when their order agrees as well.
std::string toJson(const Var& v) {
  if (v.isEmpty()) return "null";
  std::ostringstream out;
  if (auto o = obj(v))
    o->stringify(out, 0, -1);
  else if (auto a = arr(v))
    a->stringify(out, 0, -1);
  else
    Poco::JSON::Stringifier::stringify(v, out, 0, -1);
  return out.str();
}

// ------------------------------------------------------------------ schema check
// The subset of JSON Schema the document uses; any other keyword fails the
// check, so that the document cannot outgrow what is checked here.
class SchemaCheck {
public:
  explicit SchemaCheck(Object::Ptr document) : document_(std::move(document)) {}

  // Follows a chain of references and returns the first node without one; members beside a $ref
  // are ignored. The limit of 16 ends a circular chain: the node then still has its $ref, which
  // check() reports as an unsupported keyword. Null comes back as null.
  Object::Ptr resolve(Object::Ptr node) const {
    for (int depth = 0; node && node->has("$ref") && depth < 16; ++depth) {
      const std::string ref = node->getValue<std::string>("$ref");
      if (ref.rfind("#/", 0) != 0) throw std::runtime_error("not a local reference: " + ref);
      // Each reference is read from the document's root: "#/components/schemas/X" goes down
      // through components, schemas and X.
      Object::Ptr at = document_;
      std::stringstream parts(ref.substr(2));
      std::string part;
      while (at && std::getline(parts, part, '/')) at = at->getObject(part);
      // A missing step gives a null object, which ends the walk above and lands here. A broken
      // document thus raises an exception and is not mistaken for a value that fails to fit.
      if (!at) throw std::runtime_error("dangling reference: " + ref);
      node = at;
    }
    return node;
  }

  // Empty when `value` fits `schema`; otherwise where and why not.
  std::string check(const Var& value, Object::Ptr schema, const std::string& where) const {
    schema = resolve(schema);
    // These keywords put no condition on a value here and are skipped. That includes format: a
    // value that breaks its format still passes.
    static const std::set<std::string> annotations = {"description", "title",      "examples", "example",  "default",
                                                      "format",      "deprecated", "readOnly", "writeOnly"};
    std::vector<std::string> names;
    schema->getNames(names);
    // Keywords are tried in the document's order and the first failure is returned, so a report
    // names one cause even if several exist.
    for (const auto& keyword : names) {
      if (annotations.count(keyword)) continue;
      const std::string failure = keywordCheck(keyword, value, schema, where);
      if (!failure.empty()) return failure;
    }
    return {};
  }

private:
  // An empty Var stands for JSON null, so it is settled first and the tests below see a real
  // value. An unknown type name throws, since that is a mistake in the document and not in the
  // value.
  static bool hasType(const Var& v, const std::string& type) {
    if (type == "null") return v.isEmpty();
    if (v.isEmpty()) return false;
    if (type == "object") return isObject(v);
    if (type == "array") return isArray(v);
    if (type == "string") return v.isString();
    if (type == "boolean") return v.isBoolean();
    // Poco counts a bool as an integer and as numeric, so without the exclusion true would pass
    // for a number here and in the next test.
    if (type == "integer") return v.isInteger() && !v.isBoolean();
    if (type == "number") return v.isNumeric() && !v.isBoolean();
    throw std::runtime_error("unknown type " + type);
  }

  // Checks one keyword and returns an empty string if it holds. Keywords for a certain kind of
  // value pass on other kinds, as in JSON Schema; rejecting the wrong kind is the work of "type".
  // Nested schemas go back through check() with a longer `where`.
  std::string keywordCheck(const std::string& keyword, const Var& value, Object::Ptr schema,
                           const std::string& where) const {
    const Var arg = schema->get(keyword);
    const std::string got = " (got " + toJson(value) + ")";
    if (keyword == "type") {
      std::vector<std::string> types;
      // The type may be one name or a list such as ["string","null"]; both become a list, and one
      // match is enough.
      if (auto list = arr(arg)) {
        for (unsigned i = 0; i < list->size(); ++i) types.push_back(list->getElement<std::string>(i));
      } else {
        types.push_back(arg.toString());
      }
      for (const auto& t : types) {
        if (hasType(value, t)) return {};
      }
      return where + ": not of type " + toJson(arg) + got;
    }
    // Compared as JSON text, so the kind of value counts as well as its content.
    if (keyword == "const") return toJson(value) == toJson(arg) ? "" : where + ": not " + toJson(arg) + got;
    if (keyword == "enum") {
      auto list = arr(arg);
      for (unsigned i = 0; list && i < list->size(); ++i) {
        if (toJson(list->get(i)) == toJson(value)) return {};
      }
      return where + ": not one of " + toJson(arg) + got;
    }
    if (keyword == "required") {
      auto o = obj(value);
      auto list = arr(arg);
      // A member whose value is null counts as present, because has() looks at the name and not at
      // the value.
      for (unsigned i = 0; o && list && i < list->size(); ++i) {
        if (!o->has(list->getElement<std::string>(i))) return where + ": no member " + list->getElement<std::string>(i);
      }
      return {};
    }
    if (keyword == "properties") {
      auto o = obj(value);
      auto props = obj(arg);
      if (!o) return {};
      std::vector<std::string> names;
      props->getNames(names);
      for (const auto& name : names) {
        // An absent member is no failure here; whether it has to be there is up to "required".
        if (!o->has(name)) continue;
        const std::string failure = check(o->get(name), props->getObject(name), where + "." + name);
        if (!failure.empty()) return failure;
      }
      return {};
    }
    if (keyword == "additionalProperties") {
      auto o = obj(value);
      if (!o) return {};
      // Only the "properties" of this same schema object exempt a member; names declared inside an
      // allOf or oneOf branch do not. With properties code and msg and the value false, a reply
      // that also has data fails with "reply: member data not allowed".
      auto props = schema->getObject("properties");
      std::vector<std::string> names;
      o->getNames(names);
      for (const auto& name : names) {
        if (props && props->has(name)) continue;
        // The keyword is either a boolean, which allows or forbids all extra members, or a schema
        // that each extra member has to fit.
        if (arg.isBoolean()) {
          if (!arg.convert<bool>()) return where + ": member " + name + " not allowed";
          continue;
        }
        const std::string failure = check(o->get(name), obj(arg), where + "." + name);
        if (!failure.empty()) return failure;
      }
      return {};
    }
    if (keyword == "items") {
      auto a = arr(value);
      for (unsigned i = 0; a && i < a->size(); ++i) {
        // The index goes into the path, so a failure reads like "reply.data[2].app: ...".
        const std::string failure = check(a->get(i), obj(arg), where + "[" + std::to_string(i) + "]");
        if (!failure.empty()) return failure;
      }
      return {};
    }
    if (keyword == "oneOf" || keyword == "anyOf" || keyword == "allOf") {
      auto list = arr(arg);
      // Every branch is tried, with no early exit, because oneOf needs the exact count. The
      // reasons of the branches that did not fit are kept for the message.
      std::size_t fits = 0;
      std::string failures;
      for (unsigned i = 0; list && i < list->size(); ++i) {
        const std::string failure = check(value, list->getObject(i), where);
        if (failure.empty())
          ++fits;
        else
          failures += "\n    " + failure;
      }
      const std::size_t n = list ? list->size() : 0;
      // With three branches of which two fit, anyOf passes, while oneOf and allOf fail with
      // "matched 2 of 3". An empty list passes allOf and fails the other two.
      const bool ok = keyword == "oneOf" ? fits == 1 : keyword == "anyOf" ? fits >= 1 : fits == n;
      if (ok) return {};
      return where + ": " + keyword + " matched " + std::to_string(fits) + " of " + std::to_string(n) + got + failures;
    }
    if (keyword == "minimum" || keyword == "maximum") {
      // Both limits are inclusive and are compared as doubles, for integers too.
      if (!hasType(value, "number")) return {};
      const double v = value.convert<double>(), limit = arg.convert<double>();
      return (keyword == "minimum" ? v >= limit : v <= limit) ? "" : where + ": " + keyword + " " + toJson(arg) + got;
    }
    if (keyword == "minLength") {
      if (!value.isString()) return {};
      return value.toString().size() >= arg.convert<std::size_t>() ? "" : where + ": shorter than " + toJson(arg) + got;
    }
    if (keyword == "pattern") {
      if (!value.isString()) return {};
      Poco::RegularExpression re(arg.toString());
      return re.match(value.toString()) ? "" : where + ": does not match " + arg.toString() + got;
    }
    return where + ": keyword \"" + keyword + "\" is not supported by this check";
  }

  Object::Ptr document_;
};

// ------------------------------------------------------------------ HTTP
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  // A copy of the response headers, since the response object ends with send(). Lookup by name
  // ignores case.
  Poco::Net::NameValueCollection headers;
};

// One request on a connection of its own. An empty `secret` leaves the header out, which is how
// the tests provoke the refusal and show that a page needs no secret.
Reply send(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body,
           const std::string& secret) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(15, 0));
  Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  if (!secret.empty()) request.set("X-Api-Secret", secret);
  if (method != "GET" && method != "HEAD") {
    request.setContentType("application/json");
    request.setContentLength(static_cast<std::streamsize>(body.size()));
  }
  session.sendRequest(request) << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = session.receiveResponse(response);
  Reply reply;
  reply.status = response.getStatus();
  reply.contentType = response.getContentType();
  for (const auto& header : response) reply.headers.add(header.first, header.second);
  // Compared by prefix, so that a charset after the media type makes no difference. Reading such a
  // reply to its end would block until the session's 15 s timeout.
  if (reply.contentType.rfind("text/event-stream", 0) == 0) {
    // the stream never ends: its first line tells that it was registered
    std::getline(in, reply.body);
    // Drops the connection with the rest of the stream unread.
    session.abort();
  } else {
    Poco::StreamCopier::copyToString(in, reply.body);
  }
  return reply;
}

// "text/html; charset=utf-8" becomes "text/html". Without a semicolon find() gives npos and the
// whole string is returned.
std::string mediaType(const std::string& contentType) {
  auto end = contentType.find(';');
  return contentType.substr(0, end);
}

// Names in the object's stored order. Null gives an empty list, so a loop over an absent part of
// the document does nothing.
std::vector<std::string> names(const Object::Ptr& o) {
  std::vector<std::string> list;
  if (o) o->getNames(list);
  return list;
}

// Sorted, so that two objects can be compared by their members whatever order they were written
// in.
std::vector<std::string> memberNames(const Object::Ptr& o) {
  auto list = names(o);
  std::sort(list.begin(), list.end());
  return list;
}

// One stack and one parsed document serve all the tests. They are static because gtest makes a new
// fixture object for each test, so what one test changes in the services is still changed for the
// next.
class OpenApiDrift : public ::testing::Test {
protected:
  // The broker and the emulator are started before the host.
  static void SetUpTestSuite() {
    stack_ = new Stack;
    stack_->startBroker();
    stack_->startEmulator({"--preload", "live/cam1"}); // closeStream's example closes it
    stack_->startHost();
    // Read from the source tree, not from the host, so the tests judge the file as it stands now;
    // another test compares it with the copy the host serves.
    const std::string text = readSource(KAVIX_HOST_SOURCE "/openapi.json");
    document_ = new Object::Ptr(parseOrdered(text).extract<Object::Ptr>());
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the setup stopped halfway.
    delete stack_;
    delete document_;
    stack_ = nullptr;
    document_ = nullptr;
  }

  static Object::Ptr doc() { return *document_; }
  static Object::Ptr paths() { return doc()->getObject("paths"); }
  // The operation names without the prefix, in document order.
  static std::vector<std::string> pluginOperations() {
    std::vector<std::string> ops;
    for (const auto& path : names(paths())) {
      if (path.rfind(pluginPrefix, 0) == 0) ops.push_back(path.substr(pluginPrefix.size()));
    }
    return ops;
  }

  static Stack* stack_;
  static Object::Ptr* document_;
};

Stack* OpenApiDrift::stack_ = nullptr;
Object::Ptr* OpenApiDrift::document_ = nullptr;

TEST_F(OpenApiDrift, PathsAreTheRoutesTheHostRegisters) {
  // The plugin loaded and started as the host does it: its registry is the
  // list of routes the host serves for it.
  auto plugin = kavix_host::LoadedPlugin::load(Binaries::plugin());
  // This is a second instance inside the test process, started next to the one in the running host
  // and used just to read its registry. The callback discards what it receives.
  plugin->start(nullptr, "127.0.0.1", stack_->smsPort(), [](std::string) {});
  const std::vector<std::string> pluginRoutes = plugin->webApi()->paths();
  // The routes were copied into a vector above, so they outlive the plugin.
  plugin->release();
  // With an empty list the loop over the plugin's routes below would check nothing and still pass.
  ASSERT_FALSE(pluginRoutes.empty());
  const std::vector<std::string> consoleRoutes = kavix_host::makeConsoleRegistry()->paths();

  std::set<std::string> expected(frontRoutes);
  expected.insert(pluginRoutes.begin(), pluginRoutes.end());
  expected.insert(consoleRoutes.begin(), consoleRoutes.end());
  const auto documentedList = names(paths());
  const std::set<std::string> documented(documentedList.begin(), documentedList.end());
  // The sets are compared one way and then the other, so each mismatch is reported by name and by
  // the side that lacks it.
  for (const auto& route : expected) EXPECT_TRUE(documented.count(route)) << route << " is served but not documented";
  for (const auto& path : documented) EXPECT_TRUE(expected.count(path)) << path << " is documented but not served";

  for (const auto& route : pluginRoutes) {
    auto item = paths()->getObject(route);
    ASSERT_TRUE(item) << route;
    EXPECT_TRUE(item->has("get") && item->has("post")) << route << ": any method reaches it; GET and POST documented";
    // the running host knows it: refused for the missing secret, not 404
    const Reply reply = send(stack_->httpPort(), "GET", route, "", "");
    // The refusal comes with status 200, so the status alone proves little; the exact body shows
    // that the route got as far as the secret check.
    EXPECT_EQ(reply.status, 200) << route;
    EXPECT_EQ(reply.body, R"({"code":-1,"msg":"secret parameter must provide"})") << route;
  }
  for (const auto& path : documented) {
    auto item = paths()->getObject(path);
    const std::string method = item->has("get") ? "GET" : "POST";
    const Reply reply = send(stack_->httpPort(), method, path, "{}", stack_->secret());
    // Anything but 404 will do here: "{}" may lack required members, and whether replies are right
    // is left to the examples test.
    EXPECT_NE(reply.status, 404) << method << " " << path;
  }
}

TEST_F(OpenApiDrift, TheConsoleFilesAreServedWithTheirHeaders) {
  // `file` is relative to the host's source folder, and `path` is where the host serves it.
  struct Case {
    const char* path;
    const char* file;
    const char* contentType;
    const char* cacheControl;
  };
  const Case cases[] = {
      {"/", "console/index.html", "text/html; charset=utf-8", "no-cache"},
      {"/console/app.js", "console/app.js", "text/javascript; charset=utf-8", "no-cache"},
      {"/console/style.css", "console/style.css", "text/css; charset=utf-8", "no-cache"},
      {"/console/icon.svg", "console/icon.svg", "image/svg+xml", "max-age=86400"},
      {"/host/openapi.json", "openapi.json", "application/json", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The secret is left empty on purpose: these pages have to load without one.
    const Reply reply = send(stack_->httpPort(), "GET", c.path, "", "");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, c.contentType);
    EXPECT_EQ(reply.headers.get("Content-Security-Policy", ""), "default-src 'self'");
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options", ""), "nosniff");
    EXPECT_EQ(reply.headers.get("Cache-Control", ""), c.cacheControl);
    // what the build embedded is the file as it is now
    EXPECT_TRUE(reply.body == readSource(std::string(KAVIX_HOST_SOURCE "/") + c.file)) << "stale embedded " << c.file;
  }
  // rfind with position 0 tests the prefix: "3.1.0" gives 0 and passes, "3.0.3" gives npos and
  // fails.
  EXPECT_EQ(doc()->getValue<std::string>("openapi").rfind("3.1.", 0), 0u);
  // no secret needed, nothing but reading
  const Reply post = send(stack_->httpPort(), "POST", "/", "{}", stack_->secret());
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("Allow", ""), "GET, HEAD");
  EXPECT_EQ(post.body, R"({"code":-1,"msg":"method not allowed"})");
  // HEAD has to answer like GET but without a body.
  const Reply head = send(stack_->httpPort(), "HEAD", "/", "", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// The refusal text of a missing member, as the plugin words it.
std::string refusal(const std::string& member) {
  // For regist_expires the refusal carries a different name from the documented member, so it is
  // mapped here. The other members appear under their own names.
  return (member == "regist_expires" ? "regist_expires_number" : member) + " property must provide";
}

TEST_F(OpenApiDrift, RequiredParametersAreThePluginsValidation) {
  SchemaCheck schemas(doc());
  MqttProbe probe(stack_->brokerPort());
  // A request sent before the probe is connected could go without a reply and look like a fault of
  // the plugin, so the test waits first.
  ASSERT_TRUE(sms_test::wait_until([&] { return probe.connected(); }));
  for (const auto& op : pluginOperations()) {
    SCOPED_TRACE(op);
    auto item = paths()->getObject(pluginPrefix + op);
    std::vector<std::string> required;
    auto params = item->getObject("get")->getArray("parameters");
    for (unsigned i = 0; params && i < params->size(); ++i) {
      // A parameter may be a reference to a shared one, so it is resolved before its name is read.
      // Parameters that don't say whether they are required count as optional.
      auto p = schemas.resolve(params->getObject(i));
      if (p->optValue<bool>("required", false)) required.push_back(p->getValue<std::string>("name"));
    }
    auto body = schemas.resolve(item->getObject("post")
                                    ->getObject("requestBody")
                                    ->getObject("content")
                                    ->getObject("application/json")
                                    ->getObject("schema"));
    std::vector<std::string> bodyRequired;
    if (auto list = body->getArray("required")) {
      for (unsigned i = 0; i < list->size(); ++i) bodyRequired.push_back(list->getElement<std::string>(i));
    }
    // Vectors are compared, so the order has to agree as well as the names; the prefixes below
    // depend on that order.
    EXPECT_EQ(required, bodyRequired) << "query and body documents require different members";

    // Placeholders the media service refuses without changing its state.
    for (std::size_t given = 0; given <= required.size(); ++given) {
      // For required members app and stream three messages go out: {} has to be refused naming
      // app, {app} has to be refused naming stream, and {app, stream} has to get past validation.
      Object message;
      for (unsigned i = 0; i < given; ++i) message.set(required[i], "drift-probe");
      const auto reply = probe.request("/kxsms/" + op, compact(message));
      ASSERT_TRUE(reply) << "no MQTT reply for " << compact(message);
      auto answer = parseObject(reply->payload);
      ASSERT_TRUE(answer) << reply->payload;
      // A reply without msg gives an empty string, which matches no refusal and so fails the
      // comparison for a shorter prefix.
      const std::string msg = answer->optValue<std::string>("msg", "");
      if (given < required.size()) {
        EXPECT_EQ(msg, refusal(required[given])) << "with " << compact(message) << ": the plugin does not require \""
                                                 << required[given] << "\" next, as the document says";
      } else {
        // The call itself may well fail, as the placeholder names nothing real. The one thing
        // ruled out is the wording of a missing member.
        EXPECT_EQ(msg.find("property must provide"), std::string::npos)
            << "with every documented member the plugin still refuses: " << msg;
      }
    }
  }
}

TEST_F(OpenApiDrift, ExamplesGetTheDocumentedReplies) {
  SchemaCheck schemas(doc());
  const std::uint16_t port = stack_->httpPort();
  // Counts the requests for the check at the end, since loops that find nothing in the document
  // would otherwise pass unnoticed.
  std::size_t sent = 0;

  // What the response of `status` documents for `reply`; checks type and schema.
  auto checkReply = [&](const Object::Ptr& op, const Reply& reply, const std::string& what) -> Object::Ptr {
    auto responses = op->getObject("responses");
    // Responses are keyed by the status as text, such as "200". An undocumented status is recorded
    // as a failure and null is returned, so the caller skips the comparison with the example and
    // goes on.
    auto response = responses->getObject(std::to_string(reply.status));
    if (!response) {
      ADD_FAILURE() << what << ": status " << reply.status << " is not documented: " << reply.body;
      return nullptr;
    }
    auto content = schemas.resolve(response)->getObject("content");
    auto media = content ? content->getObject(mediaType(reply.contentType)) : nullptr;
    if (!media) {
      ADD_FAILURE() << what << ": content type " << reply.contentType << " is not documented";
      return nullptr;
    }
    if (auto schema = media->getObject("schema")) {
      // A reply that isn't JSON is checked as a plain string; a JSON reply is parsed first.
      Var value = reply.body;
      if (mediaType(reply.contentType) == "application/json") {
        try {
          value = parseOrdered(reply.body);
        } catch (const std::exception&) {
          ADD_FAILURE() << what << ": the reply is no JSON: " << reply.body;
          return nullptr;
        }
      }
      // "reply" is the root of the path in the failure text. A misfit doesn't end the lambda: the
      // media object is still returned, so the caller compares the example too.
      const std::string failure = schemas.check(value, schema, "reply");
      EXPECT_TRUE(failure.empty()) << what << ": " << failure << "\nreply: " << reply.body;
    }
    return media;
  };

  // First every request example, in document order (they build on each other's
  // state), then one request per operation from its parameters' examples.
  for (const auto& path : names(paths())) {
    auto item = paths()->getObject(path);
    for (const auto& method : names(item)) {
      auto op = item->getObject(method);
      auto body = op->getObject("requestBody");
      auto json = body ? body->getObject("content")->getObject("application/json") : nullptr;
      auto examples = json ? json->getObject("examples") : nullptr;
      // An operation without a JSON body or without examples gives no names, so this loop passes
      // it over.
      for (const auto& name : names(examples)) {
        const std::string what = Poco::toUpper(method) + " " + path + " example " + name;
        SCOPED_TRACE(what);
        auto example = schemas.resolve(examples->getObject(name));
        const std::string text = toJson(example->get("value"));
        const Reply reply = send(port, Poco::toUpper(method), path, text, stack_->secret());
        ++sent;
        auto media = checkReply(op, reply, what);
        // Request and response examples are paired by name. A request example with no partner has
        // had its status, content type and schema checked, and that is all.
        if (!media || !media->getObject("examples") || !media->getObject("examples")->has(name)) continue;
        auto expected = obj(schemas.resolve(media->getObject("examples")->getObject(name))->get("value"));
        auto got = parseObject(reply.body);
        ASSERT_TRUE(expected && got) << reply.body;
        // code and msg have to be equal as JSON text. For the rest only the member names are
        // compared, because values may differ from run to run. A member missing on both sides
        // compares equal, as each reads as null.
        EXPECT_EQ(toJson(got->get("code")), toJson(expected->get("code"))) << reply.body;
        EXPECT_EQ(toJson(got->get("msg")), toJson(expected->get("msg"))) << reply.body;
        EXPECT_EQ(memberNames(got), memberNames(expected)) << reply.body;
      }
    }
  }
  for (const auto& path : names(paths())) {
    auto item = paths()->getObject(path);
    for (const auto& method : names(item)) {
      auto op = item->getObject(method);
      // Operations with a body had their turn in the first pass.
      if (op->has("requestBody")) continue;
      std::string query;
      auto params = op->getArray("parameters");
      for (unsigned i = 0; params && i < params->size(); ++i) {
        auto p = schemas.resolve(params->getObject(i));
        // Optional parameters are left out, and so is a required one that has no example to send.
        if (!p->optValue<bool>("required", false) || !p->has("example")) continue;
        query += (query.empty() ? "?" : "&") + p->getValue<std::string>("name") + "=";
        // encode() appends to the query and escapes the listed characters, so a value can't be
        // read as a separator: "live/cam1" becomes "live%2Fcam1".
        Poco::URI::encode(p->get("example").toString(), "&=+?#/ ", query);
      }
      const std::string what = Poco::toUpper(method) + " " + path + query;
      SCOPED_TRACE(what);
      const Reply reply = send(port, Poco::toUpper(method), path + query, "", stack_->secret());
      ++sent;
      checkReply(op, reply, what);
      if (mediaType(reply.contentType) == "text/event-stream") {
        // A line that begins with a colon is a comment in the event stream format; send() kept
        // just this first line.
        EXPECT_EQ(reply.body, ": connected");
      }
    }
  }
  // A lower bound, not the exact number, so that adding examples to the document needs no change
  // here.
  EXPECT_GT(sent, 40u);
}

} // namespace
} // namespace e2e
