// The emulator's service logic, in process: one scripted session per table.
#include <gtest/gtest.h>

#include <sstream>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "media_service.h"
#include "test_support.h"

namespace {

using sms_emu::media_service;

// "data" of an answer, compact; also checks the envelope around it.
std::string data_of(const std::string& answer, int seq) {
  Poco::JSON::Parser p;
  auto env = p.parse(answer).extract<Poco::JSON::Object::Ptr>();
  // Checked even where the request carried no msg_id, as in the settings and range tests, so the
  // service has to supply 401 itself.
  EXPECT_EQ(env->getValue<int>("msg_id"), 401);
  EXPECT_EQ(env->getValue<int>("seq"), seq);
  std::ostringstream out;
  // Members come out sorted by name and without spacing, which is why the tables spell "data"
  // alphabetically. Events are compared as raw strings and keep the order the service wrote them
  // in.
  env->getObject("data")->stringify(out, 0, -1);
  return out.str();
}

// One call and its full outcome. The pointers are not owned, so text built at run time must
// outlive the run_script call that uses it.
struct step {
  const char* method;
  const char* data;     // the request members
  const char* expected; // the answer's "data", or "!" and the RPC error text
  // The default is a check, not a gap: a successful step that lists no events must publish none.
  // For a step expecting an error the list is not looked at.
  std::vector<std::string> events = {};
};

// Runs the steps against one service, so each starts from the state the earlier ones left and
// their order matters. seq counts from 1 and also rises for steps that throw, so the third step
// expects seq 3 whatever the first two did.
void run_script(media_service& svc, const std::vector<step>& script) {
  int seq = 0;
  for (const auto& s : script) {
    ++seq;
    SCOPED_TRACE(std::string(s.method) + " " + s.data);
    const std::string request =
        std::string(R"({"data":)") + s.data + R"(,"msg_id":401,"seq":)" + std::to_string(seq) + "}";
    // An expected "data" begins with a brace, so a leading '!' cannot be mistaken for one. Adding
    // 1 skips the mark: "!missing member: key" expects the exception text "missing member: key".
    if (s.expected[0] == '!') {
      EXPECT_THROW_WHAT(svc.handle(s.method, request), std::invalid_argument, s.expected + 1);
      continue;
    }
    auto out = svc.handle(s.method, request);
    EXPECT_EQ(data_of(out.answer, seq), s.expected);
    EXPECT_EQ(out.events, s.events);
  }
}

// Two kinds of refusal are kept apart here. An unknown key or an unsuitable value gets a regular
// answer with "code":-1, while a missing or null member makes handle throw. Each accepted set is
// followed by a get that has to return the new value.
TEST(MediaService, ConfigurationAndSettings) {
  media_service svc;
  run_script(
      svc,
      {
          {"getSmsConfig", "{}",
           R"({"code":0,"config":{"http_port":8080,"record_path":"/var/lib/sms/record","rtmp_port":1935,"rtp_port_range":"30000-30500","rtsp_port":554},"msg":"success"})"},
          {"setSmsConfig", R"({"key":"record_path","value":"/tmp/rec"})",
           R"({"code":0,"key":"record_path","msg":"success","value":"/tmp/rec"})"},
          {"getSmsConfig", R"({"key":"record_path"})",
           R"({"code":0,"key":"record_path","msg":"success","value":"/tmp/rec"})"},
          {"setSmsConfig", R"({"key":"http_port","value":"eighty"})",
           R"({"code":-1,"msg":"invalid value for config key: http_port"})"},
          {"setSmsConfig", R"({"key":"nope","value":1})", R"({"code":-1,"msg":"unknown config key: nope"})"},
          {"setSmsConfig", R"({"value":1})", "!missing member: key"},
          {"getConfig", R"({"key":"max_streams"})", R"({"code":0,"key":"max_streams","msg":"success","value":64})"},
          {"getConfig", R"({"key":"x"})", R"({"code":-1,"msg":"unknown config key: x"})"},
          {"getConfig", "{}", "!missing member: key"},
          {"setConfig", R"({"key":"hls_segment_sec","value":4})",
           R"({"code":0,"key":"hls_segment_sec","msg":"success","value":4})"},
          {"getConfig", R"({"key":"hls_segment_sec"})",
           R"({"code":0,"key":"hls_segment_sec","msg":"success","value":4})"},
          {"setConfig", R"({"key":"hls_segment_sec"})", "!missing member: value"},
          {"setConfig", R"({"key":"hls_segment_sec","value":null})", "!invalid argument: value is null"},
      });
}

// What setConfig and setSmsConfig admit: the kind of the current value and,
// for integers, the setting's range. Values are JSON literals.
struct setting_case {
  const char* method;
  const char* key;
  // Pasted unchanged into the request and, if accepted, into the expected answer, so an accepted
  // literal has to be written just as the service prints it. Texts need their own quotes.
  const char* value;
  // False expects an answer with "code":-1 and an unchanged setting, not an exception.
  bool accepted;
};

// Ranges are probed at both edges and just beyond, as with 1 and 60 against 0 and 61 for
// hls_segment_sec. Some huge values are picked to wrap into the allowed range: 2^64+3 would become
// 3 for hls_segment_sec, and 18446744073709551696 is 2^64+80, which would become port 80. A range
// check on the parsed number alone would accept both. Literals such as 8.0 and 1e3 are refused for
// their form, although their values are whole.
const setting_case setting_cases[] = {
    {"setSmsConfig", "http_port", "1", true},
    {"setSmsConfig", "http_port", "65535", true},
    {"setSmsConfig", "http_port", "0", false},
    {"setSmsConfig", "http_port", "65536", false},
    {"setSmsConfig", "http_port", "-1", false},
    {"setSmsConfig", "rtsp_port", "8554", true},
    {"setSmsConfig", "rtsp_port", "0", false},
    {"setSmsConfig", "rtsp_port", "65536", false},
    {"setSmsConfig", "rtmp_port", "1936", true},
    {"setSmsConfig", "rtmp_port", "0", false},
    {"setSmsConfig", "rtmp_port", "70000", false},
    {"setSmsConfig", "rtp_port_range", R"("40000-40100")", true},
    {"setSmsConfig", "rtp_port_range", R"("5000-5000")", true},
    {"setSmsConfig", "rtp_port_range", R"("40100-40000")", false},
    {"setSmsConfig", "rtp_port_range", R"("0-100")", false},
    {"setSmsConfig", "rtp_port_range", R"("1-65536")", false},
    {"setSmsConfig", "rtp_port_range", R"("30000")", false},
    {"setSmsConfig", "rtp_port_range", R"(" 1-2")", false},
    {"setSmsConfig", "rtp_port_range", R"("a-b")", false},
    {"setSmsConfig", "record_path", R"("/srv/rec")", true},
    {"setConfig", "hls_segment_sec", "1", true},
    {"setConfig", "hls_segment_sec", "60", true},
    {"setConfig", "hls_segment_sec", "0", false},
    {"setConfig", "hls_segment_sec", "61", false},
    {"setConfig", "record_file_sec", "1", true},
    {"setConfig", "record_file_sec", "86400", true},
    {"setConfig", "record_file_sec", "0", false},
    {"setConfig", "record_file_sec", "86401", false},
    {"setConfig", "stream_idle_timeout_sec", "0", true},
    {"setConfig", "stream_idle_timeout_sec", "86400", true},
    {"setConfig", "stream_idle_timeout_sec", "-1", false},
    {"setConfig", "stream_idle_timeout_sec", "86401", false},
    {"setConfig", "max_streams", "0", true},
    {"setConfig", "max_streams", "10000", true},
    {"setConfig", "max_streams", "-1", false},
    {"setConfig", "max_streams", "10001", false},
    // Integers the JSON parser reads wrongly or not at all: -2^63-1 would be
    // clamped to -2^63, 2^64 and 2^64+3 would wrap to 0 and 3, 2^70 fails the parse.
    {"setConfig", "max_streams", "-9223372036854775809", false},
    {"setConfig", "max_streams", "-9223372036854775808", false},
    {"setConfig", "max_streams", "9223372036854775807", false},
    {"setConfig", "max_streams", "9223372036854775808", false},
    {"setConfig", "max_streams", "18446744073709551615", false},
    {"setConfig", "stream_idle_timeout_sec", "18446744073709551616", false},
    {"setConfig", "hls_segment_sec", "18446744073709551619", false},
    {"setConfig", "max_streams", "1180591620717411303424", false},
    {"setConfig", "max_streams", "-1180591620717411303424", false},
    {"setSmsConfig", "http_port", "18446744073709551696", false},
    // Other kinds.
    {"setConfig", "max_streams", "8.0", false},
    {"setConfig", "max_streams", "1e3", false},
    {"setConfig", "max_streams", R"("64")", false},
    {"setConfig", "max_streams", "true", false},
    {"setConfig", "hls_enable", "false", true},
    {"setConfig", "hls_enable", "1", false},
    // A long digit text stays a text.
    {"setConfig", "server_id", R"("18446744073709551616")", true},
};

TEST(MediaService, SettingsKeepTheirKindAndRange) {
  for (const auto& c : setting_cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.key + " = " + c.value);
    // A new service for each row keeps an accepted value from leaking into the next, so before
    // holds the default.
    media_service svc;
    const std::string get = std::string(c.method) == "setConfig" ? "getConfig" : "getSmsConfig";
    // Left without its closing brace on purpose. The get requests close it at once, giving
    // {"key":"max_streams"}, while the set request first appends the value, giving
    // {"key":"max_streams","value":0}.
    const std::string key = std::string(R"({"key":")") + c.key + "\"";
    const std::string before = data_of(svc.handle(get, R"({"data":)" + key + R"(},"seq":1})").answer, 1);
    const auto set = svc.handle(c.method, R"({"data":)" + key + R"(,"value":)" + c.value + R"(},"seq":2})");
    if (c.accepted) {
      // Setting a value and reading it back answer with the same members, so one string checks
      // both that the value was reported and that it was really stored.
      const std::string stored =
          std::string(R"({"code":0,"key":")") + c.key + R"(","msg":"success","value":)" + c.value + "}";
      EXPECT_EQ(data_of(set.answer, 2), stored);
      EXPECT_EQ(data_of(svc.handle(get, R"({"data":)" + key + R"(},"seq":3})").answer, 3), stored);
    } else {
      EXPECT_EQ(data_of(set.answer, 2),
                std::string(R"({"code":-1,"msg":"invalid value for config key: )") + c.key + "\"}");
      // Comparing the whole answer with the one taken beforehand shows that a refused value left
      // nothing behind, neither a clamped nor a wrapped number.
      EXPECT_EQ(data_of(svc.handle(get, R"({"data":)" + key + R"(},"seq":3})").answer, 3), before);
    }
    // Changing a setting publishes nothing, whether it is accepted or refused.
    EXPECT_TRUE(set.events.empty());
  }
}

// A maximum of 0 streams refuses every device; the preloaded stream counts.
TEST(MediaService, MaxStreamsBoundsTheDevices) {
  media_service svc;
  // This stream already fills the limit of 1 set below, so the first device is one too many. The
  // device request is otherwise complete, which leaves the limit as the only ground for refusal.
  svc.preload("live", "demo");
  run_script(
      svc,
      {
          {"setConfig", R"({"key":"max_streams","value":1})",
           R"({"code":0,"key":"max_streams","msg":"success","value":1})"},
          {"createGBDevice",
           R"({"uac_ip":"a","uac_port":1,"uac_code":"c","channel_id":"d","uac_rtp_src_port":2,"uas_ip":"e",)"
           R"("uas_port":3,"uas_code":"f","uas_pwd":"g","regist_expires":60,"unique_id":"h","app":"i","stream":"j"})",
           R"({"code":-1,"msg":"too many streams"})"},
      });
}

// Takes live/demo through online, recording, stopped, recording again and closed. The file name is
// the default record_path followed by app and stream: /var/lib/sms/record plus /live/demo.mp4. For
// an unknown stream isOnline answers false, whereas isRecording, startRecord and closeStream
// answer "stream not found".
TEST(MediaService, StreamsAndRecordings) {
  media_service svc;
  svc.preload("live", "demo");
  run_script(
      svc,
      {
          {"getMediaList", "{}",
           R"({"code":0,"msg":"success","streams":[{"app":"live","origin":"preload","recording":false,"stream":"demo"}]})"},
          {"getMediaList", R"({"app":"other"})", R"({"code":0,"msg":"success","streams":[]})"},
          {"isOnline", R"({"app":"live","stream":"demo"})", R"({"code":0,"msg":"success","online":true})"},
          {"isOnline", R"({"app":"live","stream":"nope"})", R"({"code":0,"msg":"success","online":false})"},
          {"isOnline", R"({"app":"live"})", "!missing member: stream"},
          {"isOnline", R"({"app":5,"stream":"demo"})", "!invalid argument: app must be a text"},
          {"startRecord",
           R"({"app":"live","stream":"demo"})",
           R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})",
           {R"({"event":"record_started","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})"}},
          {"startRecord", R"({"app":"live","stream":"demo"})", R"({"code":-1,"msg":"already recording: live/demo"})"},
          {"isRecording", R"({"app":"live","stream":"demo"})", R"({"code":0,"msg":"success","recording":true})"},
          {"stopRecord",
           R"({"app":"live","stream":"demo"})",
           R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})",
           {R"({"event":"record_stopped","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})"}},
          {"stopRecord", R"({"app":"live","stream":"demo"})", R"({"code":-1,"msg":"not recording: live/demo"})"},
          {"startRecord", R"({"app":"live","stream":"nope"})", R"({"code":-1,"msg":"stream not found: live/nope"})"},
          {"startRecord",
           R"({"app":"live","stream":"demo"})",
           R"({"code":0,"file":"/var/lib/sms/record/live/demo.mp4","msg":"success"})",
           {R"({"event":"record_started","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})"}},
          // Closing a recording stream ends the recording first.
          {"closeStream",
           R"({"app":"live","stream":"demo"})",
           R"({"code":0,"msg":"success"})",
           {R"({"event":"record_stopped","app":"live","stream":"demo","file":"/var/lib/sms/record/live/demo.mp4"})",
            R"({"event":"stream_offline","app":"live","stream":"demo"})"}},
          {"closeStream", R"({"app":"live","stream":"demo"})", R"({"code":-1,"msg":"stream not found: live/demo"})"},
          {"isRecording", R"({"app":"live","stream":"demo"})", R"({"code":-1,"msg":"stream not found: live/demo"})"},
      });
}

// uac_rtp_src_port is a digit text here while the other integers are JSON numbers, so creating
// this device also shows that both forms can be mixed in one request.
const char* device =
    R"({"uac_ip":"10.0.0.2","uac_port":5060,"uac_code":"34020000001320000001","channel_id":"34020000001310000001",
  "uac_rtp_src_port":"30100","uas_ip":"10.0.0.1","uas_port":5060,"uas_code":"34020000002000000001","uas_pwd":"s3cret-pw",
  "regist_expires":3600,"unique_id":"dev1","app":"rtp","stream":"dev1"})";

// Creation announces the device before its stream, and destruction reverses that order. The
// answered rtp_port 30000 is the low end of the default rtp_port_range, not the 30100 the device
// sends from. Incomplete requests show that members are checked one by one: with uac_port "abc"
// the error names uac_port, although later members are missing as well.
TEST(MediaService, GbDevices) {
  media_service svc;
  run_script(
      svc,
      {
          {"createGBDevice",
           device,
           R"({"app":"rtp","channel_id":"34020000001310000001","code":0,"msg":"success","rtp_port":30000,"stream":"dev1","unique_id":"dev1"})",
           {R"({"event":"device_created","app":"rtp","stream":"dev1","unique_id":"dev1"})",
            R"({"event":"stream_online","app":"rtp","stream":"dev1"})"}},
          {"createGBDevice", device, R"({"code":-1,"msg":"device already exists: dev1"})"},
          {"isOnline", R"({"app":"rtp","stream":"dev1"})", R"({"code":0,"msg":"success","online":true})"},
          {"getMediaList", R"({"app":"rtp"})",
           R"({"code":0,"msg":"success","streams":[{"app":"rtp","origin":"gb","recording":false,"stream":"dev1","unique_id":"dev1"}]})"},
          {"destroyGBDevice",
           R"({"unique_id":"dev1"})",
           R"({"code":0,"msg":"success","unique_id":"dev1"})",
           {R"({"event":"stream_offline","app":"rtp","stream":"dev1"})",
            R"({"event":"device_destroyed","app":"rtp","stream":"dev1","unique_id":"dev1"})"}},
          {"destroyGBDevice", R"({"unique_id":"dev1"})", R"({"code":-1,"msg":"device not found: dev1"})"},
          {"destroyGBDevice", "{}", "!missing member: unique_id"},
          {"createGBDevice", R"({"uac_ip":"10.0.0.2"})", "!missing member: uac_port"},
          {"createGBDevice", R"({"uac_ip":"10.0.0.2","uac_port":"abc"})",
           "!invalid argument: uac_port must be an integer"},
          {"createGBDevice", R"({"uac_ip":"10.0.0.2","uac_port":70000})", "!invalid argument: uac_port out of range"},
      });
}

// Device integers arrive as JSON numbers or digit texts; either way a value
// the parser would misread, or a text that is not plain digits, is refused.
TEST(MediaService, DeviceIntegersOutsideTheirRangeAreRefused) {
  struct integer_case {
    const char* value;
    // Only the end of the message; the loop puts the member's name in front, so one row serves
    // both members.
    const char* error;      // empty: accepted
    bool port_only = false; // regist_expires admits up to a year of seconds
  };
  // Texts and numbers have to agree: 2^64+3 is out of range in either form, although wrapping
  // would turn it into a valid 3. A text with a leading minus is read as an integer and fails on
  // range, but a lone minus, a plus sign, a space or a comma makes it no integer at all. 65536 is
  // tried on the port alone, since as seconds it is allowed.
  const integer_case cases[] = {
      {"5060", ""},
      {R"("5060")", ""},
      {"65535", ""},
      {"0", "out of range"},
      {"65536", "out of range", true},
      {R"("-1")", "out of range"},
      {"18446744073709551619", "out of range"},
      {"9223372036854775808", "out of range"},
      {"-9223372036854775809", "out of range"},
      {"1180591620717411303424", "out of range"},
      {R"("18446744073709551619")", "out of range"},
      {R"("1180591620717411303424")", "out of range"},
      {R"(" 5060")", "must be an integer"},
      {R"("+5060")", "must be an integer"},
      {R"("5,060")", "must be an integer"},
      {R"("")", "must be an integer"},
      {R"("-")", "must be an integer"},
      {"5060.5", "must be an integer"},
      {"true", "must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const char* member : {"uac_port", "regist_expires"}) {
      if (c.port_only && std::string(member) != "uac_port") continue;
      SCOPED_TRACE(member);
      // An accepted case creates device "h", so a shared service would refuse the next accepted
      // one as a duplicate.
      media_service svc;
      // Complete and acceptable as it stands, so a refusal can only come from the one value
      // replaced below.
      std::string data =
          R"({"uac_ip":"a","uac_port":1,"uac_code":"c","channel_id":"d","uac_rtp_src_port":2,"uas_ip":"e",)"
          R"("uas_port":3,"uas_code":"f","uas_pwd":"g","regist_expires":60,"unique_id":"h","app":"i","stream":"j"})";
      const std::string slot = std::string("\"") + member + "\":";
      // Points at the first character of the member's value. The quotes in slot make it match the
      // whole name, not the tail of a longer one.
      const auto at = data.find(slot) + slot.size();
      // Replaces everything up to the next comma, so "regist_expires":60, becomes
      // "regist_expires":65535, for that row. This needs a comma after the member and none inside
      // its old value; a comma in the new value, as in "5,060", does no harm.
      data.replace(at, data.find(',', at) - at, c.value);
      const std::string error = std::string("!invalid argument: ") + member + " " + c.error;
      if (*c.error == '\0') {
        run_script(
            svc,
            {{"createGBDevice",
              data.c_str(),
              R"({"app":"i","channel_id":"d","code":0,"msg":"success","rtp_port":30000,"stream":"j","unique_id":"h"})",
              {R"({"event":"device_created","app":"i","stream":"j","unique_id":"h"})",
               R"({"event":"stream_online","app":"i","stream":"j"})"}}});
      } else {
        // data and error are named strings that live until the end of this pass, so the pointers
        // kept in the step stay valid while the script runs.
        run_script(svc, {{"createGBDevice", data.c_str(), error.c_str()}});
      }
    }
  }
}

TEST(MediaService, RejectsWhatIsNotARequestEnvelope) {
  // One service can serve all rows, because each request is refused before it changes anything.
  media_service svc;
  struct bad_case {
    const char* method;
    const char* request;
    const char* error;
  };
  // Text that is not JSON and JSON that is not an object give the same message, so callers see no
  // parser error. The last row has a well-formed envelope, which leaves the method name as the
  // reason for refusal.
  for (const auto& c : std::vector<bad_case>{
           {"isOnline", "[1,2]", "request is not a JSON object"},
           {"isOnline", "not json", "request is not a JSON object"},
           {"isOnline", R"({"msg_id":401,"seq":1})", "missing member: data"},
           {"isOnline", R"({"data":[],"seq":1})", "invalid argument: data must be an object"},
           {"noSuchMethod", R"({"data":{},"seq":1})", "unknown method: noSuchMethod"},
       }) {
    SCOPED_TRACE(c.request);
    EXPECT_THROW_WHAT(svc.handle(c.method, c.request), std::invalid_argument, c.error);
  }
}

} // namespace
