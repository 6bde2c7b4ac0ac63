// Poco's request and response classes over the host's parsed request and buffered reply.
#include "http/http_adapters.h"

#include <ctime>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

namespace kavix_host {

using Poco::Net::HTTPResponse;

// Lets handlers written for Poco run against memory: the request body is read in place from the
// parsed request, and output collects in a string until the reply is put together. Afterwards
// headOf takes the status and fields from the response, and appendResponse adds the framing around
// the body. The stream buffer here has no put area, so single characters arrive in overflow and
// longer runs in xsputn, and both append directly to the string.
StringOutBuf::int_type StringOutBuf::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
  return traits_type::not_eof(c);
}

std::streamsize StringOutBuf::xsputn(const char* s, std::streamsize n) {
  out_.append(s, static_cast<std::size_t>(n));
  return n;
}

// Points straight into the string without copying, so the string must neither change nor go away
// while it is read. At its end the base class reports end of file.
StringInBuf::StringInBuf(const std::string& in) {
  // a get area only: nothing writes through it
  char* begin = const_cast<char*>(in.data());
  setg(begin, begin, begin + in.size());
}

BufferedResponse::BufferedResponse() = default;

// Only marks the reply as sent; what the handler writes to the stream lands in body_, and nothing
// reaches a socket here.
std::ostream& BufferedResponse::send() {
  sent_ = true;
  return out_;
}

void BufferedResponse::sendFile(const std::string& path, const std::string& mediaType) {
  Poco::File file(path);
  const Poco::Timestamp modified = file.getLastModified(); // throws FileNotFoundException
  Poco::FileInputStream in(path);
  // The file is read completely before the response is touched, so a failed read throws with the
  // body and the sent flag unchanged.
  std::string content;
  Poco::StreamCopier::copyToString(in, content);
  if (in.bad()) throw Poco::OpenFileException(path);
  set("Last-Modified", Poco::DateTimeFormatter::format(modified, Poco::DateTimeFormat::HTTP_FORMAT));
  setContentType(mediaType);
  body_ += content;
  sent_ = true;
}

// Appends, so repeated calls build up one body.
void BufferedResponse::sendBuffer(const void* buffer, std::size_t length) {
  body_.append(static_cast<const char*>(buffer), length);
  sent_ = true;
}

void BufferedResponse::redirect(const std::string& uri, HTTPStatus status) {
  setStatusAndReason(status);
  set("Location", uri);
  // Drops whatever the handler wrote earlier; fields it set stay.
  body_.clear();
  sent_ = true;
}

void BufferedResponse::requireAuthentication(const std::string& realm) {
  setStatusAndReason(HTTP_UNAUTHORIZED);
  set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  sent_ = true;
}

BufferedRequest::BufferedRequest(const ParsedRequest& parsed, const Poco::Net::SocketAddress& client,
                                 const Poco::Net::SocketAddress& server, const Poco::Net::HTTPServerParams& params,
                                 BufferedResponse& response)
    : client_(client), server_(server), params_(params), response_(response), buf_(parsed.body) {
  setMethod(parsed.method);
  setURI(parsed.target);
  setVersion(parsed.version == 10 ? HTTP_1_0 : HTTP_1_1);
  // add keeps repeated fields as separate entries, where set would leave only the last one.
  for (const auto& field : parsed.fields) add(field.first, field.second);
}

namespace {

// Names the fields the host writes itself. A handler's own copy would appear twice or contradict
// the real length or connection state.
bool framing(const std::string& name) {
  for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Date", "Server"}) {
    if (Poco::icompare(name, own) == 0) return true;
  }
  return false;
}

} // namespace

// An empty reason makes appendResponse use the standard text, so a handler that only called
// setStatus(404) yields "404 Not Found".
ReplyHead headOf(const HTTPResponse& response) {
  ReplyHead head;
  head.status = static_cast<int>(response.getStatus());
  head.reason = response.getReason();
  // setStatus() alone leaves the reason "OK" (a "404 OK" reply)
  if (head.status != 200 && head.reason == HTTPResponse::HTTP_REASON_OK) head.reason.clear();
  for (const auto& field : response) {
    if (!framing(field.first)) head.fields.emplace_back(field.first, field.second);
  }
  return head;
}

void appendResponse(std::string& out, int version, const ReplyHead& head, const std::string& body, bool keepAlive,
                    bool headOnly) {
  // no length and no body in a 1xx, 204 or 304 reply
  const bool bodiless = head.status < 200 || head.status == 204 || head.status == 304;
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  out += ' ';
  out += head.reason.empty() ? HTTPResponse::getReasonForStatus(static_cast<HTTPResponse::HTTPStatus>(head.status))
                             : head.reason;
  out += "\r\n";
  for (const auto& field : head.fields) {
    out += field.first;
    out += ": ";
    out += field.second;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\nServer: kavix-host\r\n";
  // The length is stated for HEAD too, although the body is then left out at the end.
  if (!bodiless) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so keeping one open needs no field; an HTTP/1.0
  // client has to be told.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: Keep-Alive\r\n";
  }
  out += "\r\n";
  if (!headOnly && !bodiless) out += body;
}

// Each thread caches its own text, so no lock is needed. The reference stays valid for the life of
// the thread, but a later call in another second rewrites the text, so copy it if it must last.
const std::string& httpDate() {
  // Fixed English names, because HTTP dates must not follow the process locale as strftime would.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No current time equals -1, so a thread's first call formats the text.
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    shown = now;
  }
  return text;
}

} // namespace kavix_host
