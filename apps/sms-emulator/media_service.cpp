// The emulator's media service: the twelve operations on in-memory state, in
// one file because they share that state and its lock (about 480 lines).
#include "media_service.h"

#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/NumberParser.h>

namespace sms_emu {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// With indent 0 Poco writes the whole object on a single line, which is the form both the answers
// and the events take.
std::string to_text(const Object& o) {
  std::ostringstream out;
  o.stringify(out, 0, -1);
  return out.str();
}

// Refusals of the request itself end here as std::invalid_argument and leave handle() as an
// exception. Refusals caused by the service's state go through failure() instead and become a
// normal answer.
[[noreturn]] void throw_invalid(const std::string& text) { throw std::invalid_argument(text); }

// A missing member and a null one get different messages, but both are refused, so the callers
// never see an empty Var.
Var member(const Object::Ptr& data, const std::string& name) {
  if (!data->has(name)) throw_invalid("missing member: " + name);
  Var v = data->get(name);
  if (v.isEmpty()) throw_invalid("invalid argument: " + name + " is null");
  return v;
}

// An empty text is refused as well. get_media_list relies on that, because it uses the empty
// string for "no filter given".
std::string text_member(const Object::Ptr& data, const std::string& name) {
  const Var v = member(data, name);
  if (!v.isString()) throw_invalid("invalid argument: " + name + " must be a text");
  std::string s = v.toString();
  if (s.empty()) throw_invalid("invalid argument: " + name + " is empty");
  return s;
}

// Three results rather than a bool, so that integer_member can tell a value of the wrong kind from
// one that is merely too large. The output number is written only on ok.
enum class integer_read { ok, not_integer, out_of_range };

// A JSON integer that fits Int64; an unsigned one above Int64's range is out
// of range. Poco counts a boolean as an integer: it is none here.
integer_read read_integer(const Var& v, Poco::Int64& n) {
  if (!v.isInteger() || v.isBoolean()) return integer_read::not_integer;
  // An unsigned value is compared as UInt64 before the cast, since 2^63 cast directly would come
  // out as a negative Int64.
  if (!v.isSigned()) {
    const auto u = v.convert<Poco::UInt64>();
    if (u > static_cast<Poco::UInt64>(std::numeric_limits<Poco::Int64>::max())) return integer_read::out_of_range;
    n = static_cast<Poco::Int64>(u);
    return integer_read::ok;
  }
  n = v.convert<Poco::Int64>();
  return integer_read::ok;
}

// "-"? digits, nothing else. Poco's NumberParser would also take " 5", "+5"
// and "5,060", and wraps some values past 2^63.
integer_read read_integer_text(const std::string& text, Poco::Int64& n) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  // Refuses both the empty text and a lone "-", neither of which has a digit.
  if (text.size() == first) return integer_read::not_integer;
  Poco::UInt64 magnitude = 0;
  bool overflow = false;
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return integer_read::not_integer;
    const auto digit = static_cast<Poco::UInt64>(text[i] - '0');
    // Tests whether the next step would pass UINT64_MAX before doing it. With magnitude
    // 1844674407370955161 a digit 5 still fits and gives exactly 18446744073709551615, while a
    // digit 6 sets overflow. The loop goes on after that, so a later stray character still makes
    // the text not_integer rather than out_of_range.
    if (magnitude > (std::numeric_limits<Poco::UInt64>::max() - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  const auto limit = static_cast<Poco::UInt64>(std::numeric_limits<Poco::Int64>::max());
  // The negative side reaches one further than the positive: 9223372036854775808 is out of range,
  // -9223372036854775808 is accepted.
  if (overflow || magnitude > limit + (negative ? 1 : 0)) return integer_read::out_of_range;
  // The negation is done in unsigned arithmetic, where it wraps. Negating 2^63 as an Int64 would
  // overflow, because its positive counterpart does not exist there.
  n = negative ? static_cast<Poco::Int64>(0 - magnitude) : static_cast<Poco::Int64>(magnitude);
  return integer_read::ok;
}

// An integer given as a JSON number or as a text of digits.
Poco::Int64 integer_member(const Object::Ptr& data, const std::string& name, Poco::Int64 lo, Poco::Int64 hi) {
  const Var v = member(data, name);
  Poco::Int64 n = 0;
  // Both spellings end in the same Int64, so "5060" and 5060 are equal to the callers. The dynamic
  // settings are stricter: admissible_setting does not take a text for an integer.
  const integer_read read = v.isString() ? read_integer_text(v.toString(), n) : read_integer(v, n);
  if (read == integer_read::not_integer) throw_invalid("invalid argument: " + name + " must be an integer");
  // The bounds lo and hi are inclusive. n is compared only after a successful read, since a failed
  // one leaves it at 0.
  if (read == integer_read::out_of_range || n < lo || n > hi)
    throw_invalid("invalid argument: " + name + " out of range");
  return n;
}

// Poco 1.11 misreads integers just outside the 64-bit range (-2^63-1 becomes
// -2^63, 2^64 to 2^64+3 wrap to 0 to 3) and fails the whole parse on larger
// ones. Each integer literal beyond the range is replaced by the range's end
// on its side, which no member's range admits, so that it is refused as the
// value of its own member.
std::string saturate_wide_integers(const std::string& text) {
  // The limits are kept as digit texts without a sign, because the literals compared with them may
  // be too long for any integer type.
  static const std::string negative_limit = "9223372036854775808";  // -INT64_MIN
  static const std::string positive_limit = "18446744073709551615"; // UINT64_MAX
  // False at and past the end of the text, so each digit scan below stops there without a bounds
  // check of its own.
  const auto is_digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Everything inside a string, quotes included, is copied unchanged, so a long run of digits in
    // a text value is never taken for a number.
    if (in_string || c == '"') {
      out += c;
      ++i;
      // A backslash is copied together with the character after it. Otherwise the quote in \"
      // would seem to close the string, and the rest of the text would be read with strings and
      // numbers swapped.
      if (c == '\\' && i < text.size()) {
        out += text[i++];
      } else if (c == '"') {
        in_string = !in_string;
      }
      continue;
    }
    if (c != '-' && !is_digit(i)) {
      out += c;
      ++i;
      continue;
    }
    // One number token: integer part, then any fraction and exponent.
    const std::size_t start = i;
    if (c == '-') ++i;
    const std::size_t digits = i;
    while (is_digit(i)) ++i;
    const std::size_t digits_end = i;
    // A literal with a fraction or an exponent is no integer: 1e30 is copied as it stands and left
    // to the parser and the member's own check.
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
      integer = false;
      ++i;
      while (is_digit(i)) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      integer = false;
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      while (is_digit(i)) ++i;
    }
    // Digits only, without the minus sign. Two digit texts of equal length and no leading zero
    // compare as their values do, so a longer text is larger and an equally long one needs just a
    // character comparison.
    const std::size_t length = digits_end - digits;
    const std::string& limit = c == '-' ? negative_limit : positive_limit;
    // A leading zero is invalid JSON and stays so for the parser to refuse.
    const bool beyond = integer && length > 0 && text[digits] != '0' &&
                        (length > limit.size() || (length == limit.size() && text.compare(digits, length, limit) > 0));
    // For example, -9223372036854775809 has 19 digits like its limit and compares greater, so it
    // becomes -9223372036854775808. 99999999999999999999 has 20 digits and becomes
    // 18446744073709551615.
    if (beyond) {
      out += c == '-' ? "-" + negative_limit : positive_limit;
    } else {
      // Copies the token from its sign to the end of its exponent. A lone "-" also comes through
      // here, for the parser to judge.
      out.append(text, start, i - start);
    }
  }
  return out;
}

// The service's own result convention, inside "data".
Object::Ptr success_data() {
  // Handlers add their own members to this object, so each call must return a new one.
  Object::Ptr d = new Object;
  d->set("code", 0);
  d->set("msg", "success");
  return d;
}

// Returned, not thrown. Each handler returns it before it changes state or records an event, so a
// failed operation leaves both untouched. Keep new checks ahead of the first change.
Object::Ptr failure(const std::string& msg) {
  Object::Ptr d = new Object;
  d->set("code", -1);
  d->set("msg", msg);
  return d;
}

// Events keep "event" first, so that readers see the kind at a glance.
std::string event(const std::string& kind, const std::string& app, const std::string& stream,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Without this option Poco would order the members by name, which puts "app" ahead of "event".
  Object e(Poco::JSON_PRESERVE_KEY_ORDER);
  e.set("event", kind);
  e.set("app", app);
  e.set("stream", stream);
  for (const auto& [k, v] : extra) e.set(k, v);
  return to_text(e);
}

std::string stream_name(const std::string& app, const std::string& stream) { return app + "/" + stream; }

enum class value_kind { integer, text, boolean, other };

// Floating-point numbers, arrays and objects all fall under other. No setting starts with that
// kind, so such a value never matches a current one.
value_kind kind_of(const Var& v) {
  if (v.isBoolean()) return value_kind::boolean; // before isInteger, which a boolean also passes
  if (v.isString()) return value_kind::text;
  if (v.isInteger()) return value_kind::integer;
  return value_kind::other;
}

// Both ends are inclusive.
struct integer_range {
  Poco::Int64 lo, hi;
};

// Every integer setting of both maps; one without a row here cannot be set.
// A stream_idle_timeout_sec of 0 keeps idle streams; a max_streams of 0
// refuses every device.
const std::map<std::string, integer_range>& setting_ranges() {
  static const std::map<std::string, integer_range> ranges{
      {"http_port", {1, 65535}},    {"rtsp_port", {1, 65535}},       {"rtmp_port", {1, 65535}},
      {"hls_segment_sec", {1, 60}}, {"record_file_sec", {1, 86400}}, {"stream_idle_timeout_sec", {0, 86400}},
      {"max_streams", {0, 10000}},
  };
  return ranges;
}

// "LO-HI", two ports with LO <= HI.
bool port_range_text(const std::string& text) {
  // Splits at the first dash, so a negative lower port leaves an empty left part and is refused.
  // In "30000--5" the second part reads as -5 and fails lo <= hi. A single port such as
  // "5000-5000" is accepted.
  const auto dash = text.find('-');
  if (dash == std::string::npos) return false;
  Poco::Int64 lo = 0, hi = 0;
  return read_integer_text(text.substr(0, dash), lo) == integer_read::ok &&
         read_integer_text(text.substr(dash + 1), hi) == integer_read::ok && lo >= 1 && lo <= hi && hi <= 65535;
}

// Values of one key keep their JSON kind (a port stays an integer) and its range.
bool admissible_setting(const std::string& key, const Var& current, const Var& value) {
  const value_kind kind = kind_of(value);
  // The current value serves as the type declaration: with http_port at 8080, the text "9090" is
  // refused and the number 9090 accepted. Since accepted values keep the kind, later conversions
  // of a setting can rely on the kind the constructor gave it.
  if (kind != kind_of(current)) return false;
  if (kind == value_kind::integer) {
    const auto range = setting_ranges().find(key);
    Poco::Int64 n = 0;
    // A new integer setting needs a row in setting_ranges() as well as a default in the
    // constructor. Without the row it can be read, but each attempt to set it fails.
    return range != setting_ranges().end() && read_integer(value, n) == integer_read::ok && n >= range->second.lo &&
           n <= range->second.hi;
  }
  if (key == "rtp_port_range") return port_range_text(value.toString());
  return true;
}

} // namespace

// The twelve methods; each runs under media_service::mu_ and only records events.
struct method_handlers {
  using fn = Object::Ptr (*)(media_service&, const Object::Ptr&, std::vector<std::string>&);

  // has_method and handle both look names up here, so a method added to this table is known to
  // both at once. The map does not change after its first use and is read without the state lock.
  static const std::map<std::string, fn>& table() {
    static const std::map<std::string, fn> t{
        {"getSmsConfig", get_sms_config}, {"setSmsConfig", set_sms_config},  {"getConfig", get_config},
        {"setConfig", set_config},        {"getMediaList", get_media_list},  {"closeStream", close_stream},
        {"isOnline", is_online},          {"startRecord", start_record},     {"stopRecord", stop_record},
        {"isRecording", is_recording},    {"createGBDevice", create_device}, {"destroyGBDevice", destroy_device},
    };
    return t;
  }

  static Object::Ptr get_value(const std::map<std::string, Var>& values, const Object::Ptr& data, bool key_required) {
    // Only a wholly absent key asks for the full map. A key that is present but null or empty goes
    // on to text_member and is refused there.
    if (!key_required && !data->has("key")) {
      Object::Ptr all = new Object;
      for (const auto& [k, v] : values) all->set(k, v);
      Object::Ptr d = success_data();
      d->set("config", all);
      return d;
    }
    // With key_required set, an absent key is reported by this call as a missing member.
    const std::string key = text_member(data, "key");
    auto it = values.find(key);
    // An unknown key is a state error with code -1 inside the answer, while a missing or malformed
    // key is thrown.
    if (it == values.end()) return failure("unknown config key: " + key);
    Object::Ptr d = success_data();
    d->set("key", key);
    d->set("value", it->second);
    return d;
  }

  // Only keys the constructor put in the map can be changed; none is added or removed. Both
  // members are read before the lookup, so a missing value is reported even when the key is
  // unknown.
  static Object::Ptr set_value(std::map<std::string, Var>& values, const Object::Ptr& data) {
    const std::string key = text_member(data, "key");
    // Read with member rather than text_member because a value may be a number, a boolean or a
    // text. Its kind is judged later, against the value it replaces.
    const Var value = member(data, "value");
    auto it = values.find(key);
    if (it == values.end()) return failure("unknown config key: " + key);
    // Checked before the assignment, so a refused value leaves the old one in force.
    if (!admissible_setting(key, it->second, value)) return failure("invalid value for config key: " + key);
    it->second = value;
    Object::Ptr d = success_data();
    d->set("key", key);
    d->set("value", value);
    return d;
  }

  static Object::Ptr get_sms_config(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    return get_value(s.sms_config_, data, false);
  }
  static Object::Ptr set_sms_config(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    return set_value(s.sms_config_, data);
  }
  static Object::Ptr get_config(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    return get_value(s.settings_, data, true);
  }
  static Object::Ptr set_config(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    return set_value(s.settings_, data);
  }

  // Either filter may be given alone, and both together select at most one stream. The entries
  // come in map order, by app and then by stream. No match is still a success, with an empty list.
  static Object::Ptr get_media_list(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    const std::string app = data->has("app") ? text_member(data, "app") : std::string();
    const std::string stream = data->has("stream") ? text_member(data, "stream") : std::string();
    Array::Ptr list = new Array;
    for (const auto& [key, info] : s.streams_) {
      if ((!app.empty() && key.first != app) || (!stream.empty() && key.second != stream)) continue;
      Object::Ptr e = new Object;
      e->set("app", key.first);
      e->set("stream", key.second);
      e->set("origin", info.origin);
      e->set("recording", info.recording);
      // Present only for streams that create_device made; a preloaded one has no owning device.
      if (!info.unique_id.empty()) e->set("unique_id", info.unique_id);
      list->add(e);
    }
    Object::Ptr d = success_data();
    d->set("streams", list);
    return d;
  }

  // The stream named by data's app and stream, or nullptr after setting `why`.
  static media_service::stream_info* find_stream(media_service& s, const Object::Ptr& data, std::string& app,
                                                 std::string& stream) {
    // Both names are filled in before the lookup, so the callers can put them in their "not found"
    // message even when the result is null.
    app = text_member(data, "app");
    stream = text_member(data, "stream");
    auto it = s.streams_.find({app, stream});
    // Points into streams_ and stays valid until that entry is erased, and may be used only while
    // handle() holds the lock.
    return it == s.streams_.end() ? nullptr : &it->second;
  }

  // The one way a stream leaves the map, used by close_stream and destroy_device. An absent stream
  // is no error and records nothing, which destroy_device needs when the stream was closed before
  // its device.
  static void take_offline(media_service& s, const std::string& app, const std::string& stream,
                           std::vector<std::string>& events) {
    auto it = s.streams_.find({app, stream});
    if (it == s.streams_.end()) return;
    if (it->second.recording)
      events.push_back(event("record_stopped", app, stream, {{"file", it->second.record_file}}));
    // The record_stopped event above reads the file name from the entry, so the entry may go only
    // now. A listener thus sees the recording end before the stream goes offline.
    s.streams_.erase(it);
    events.push_back(event("stream_offline", app, stream));
  }

  // Removes just the stream. A device that created it stays in devices_, and its unique_id stays
  // taken until destroyGBDevice.
  static Object::Ptr close_stream(media_service& s, const Object::Ptr& data, std::vector<std::string>& events) {
    std::string app, stream;
    if (!find_stream(s, data, app, stream)) return failure("stream not found: " + stream_name(app, stream));
    take_offline(s, app, stream, events);
    return success_data();
  }

  // An unknown stream is a valid answer here, online false with code 0, whereas is_recording
  // reports it as a failure.
  static Object::Ptr is_online(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    std::string app, stream;
    const bool online = find_stream(s, data, app, stream) != nullptr;
    Object::Ptr d = success_data();
    d->set("online", online);
    return d;
  }

  static Object::Ptr start_record(media_service& s, const Object::Ptr& data, std::vector<std::string>& events) {
    std::string app, stream;
    auto* info = find_stream(s, data, app, stream);
    if (!info) return failure("stream not found: " + stream_name(app, stream));
    if (info->recording) return failure("already recording: " + stream_name(app, stream));
    info->recording = true;
    // With the default record_path, live/demo gives /var/lib/sms/record/live/demo.mp4. The path is
    // stored at the start, so a change of record_path during the recording does not alter the name
    // reported at its end. Only the name is made here; no file is written.
    info->record_file = s.sms_config_["record_path"].toString() + "/" + app + "/" + stream + ".mp4";
    events.push_back(event("record_started", app, stream, {{"file", info->record_file}}));
    Object::Ptr d = success_data();
    d->set("file", info->record_file);
    return d;
  }

  static Object::Ptr stop_record(media_service& s, const Object::Ptr& data, std::vector<std::string>& events) {
    std::string app, stream;
    auto* info = find_stream(s, data, app, stream);
    if (!info) return failure("stream not found: " + stream_name(app, stream));
    if (!info->recording) return failure("not recording: " + stream_name(app, stream));
    // record_file keeps its value; the flag alone says whether a recording is running.
    info->recording = false;
    events.push_back(event("record_stopped", app, stream, {{"file", info->record_file}}));
    Object::Ptr d = success_data();
    d->set("file", info->record_file);
    return d;
  }

  static Object::Ptr is_recording(media_service& s, const Object::Ptr& data, std::vector<std::string>&) {
    std::string app, stream;
    auto* info = find_stream(s, data, app, stream);
    if (!info) return failure("stream not found: " + stream_name(app, stream));
    Object::Ptr d = success_data();
    d->set("recording", info->recording);
    return d;
  }

  // Works in three stages: read all arguments, check them against the state, then change the
  // state. An invalid argument is therefore reported ahead of a duplicate device, and no refusal
  // leaves a half-made device or a used-up port behind.
  static Object::Ptr create_device(media_service& s, const Object::Ptr& data, std::vector<std::string>& events) {
    // Checked in this order, so that the first missing member is the one reported.
    media_service::device_info dev;
    dev.params["uac_ip"] = text_member(data, "uac_ip");
    dev.params["uac_port"] = integer_member(data, "uac_port", 1, 65535);
    dev.params["uac_code"] = text_member(data, "uac_code");
    dev.params["channel_id"] = text_member(data, "channel_id");
    dev.params["uac_rtp_src_port"] = integer_member(data, "uac_rtp_src_port", 1, 65535);
    dev.params["uas_ip"] = text_member(data, "uas_ip");
    dev.params["uas_port"] = integer_member(data, "uas_port", 1, 65535);
    dev.params["uas_code"] = text_member(data, "uas_code");
    dev.params["uas_pwd"] = text_member(data, "uas_pwd");
    // The upper bound is 31536000, that is 365 times 86400.
    dev.params["regist_expires"] = integer_member(data, "regist_expires", 1, Poco::Int64{86400} * 365);
    const std::string id = text_member(data, "unique_id");
    dev.app = text_member(data, "app");
    dev.stream = text_member(data, "stream");

    // The id and the stream name are checked separately, because a new id may still name a stream
    // that is already online, preloaded or owned by another device.
    if (s.devices_.count(id)) return failure("device already exists: " + id);
    if (s.streams_.count({dev.app, dev.stream}))
      return failure("stream already exists: " + stream_name(dev.app, dev.stream));
    const auto max_streams = s.settings_["max_streams"].convert<Poco::Int64>();
    // Preloaded streams count too. With the default of 64 a device is accepted while 63 streams
    // are online and refused at 64. Lowering the setting closes nothing; it only stops new
    // devices.
    if (static_cast<Poco::Int64>(s.streams_.size()) >= max_streams) return failure("too many streams");

    // The first device gets 30000 and the next 30002.
    dev.rtp_port = s.next_rtp_port_;
    s.next_rtp_port_ += 2; // RTP and RTCP
    media_service::stream_info info;
    info.origin = "gb";
    info.unique_id = id;
    s.streams_[{dev.app, dev.stream}] = info;
    // The device is announced before its stream; destroy_device reports the two in the reverse
    // order.
    events.push_back(event("device_created", dev.app, dev.stream, {{"unique_id", id}}));
    events.push_back(event("stream_online", dev.app, dev.stream));

    // The answer names the device but never repeats its password.
    Object::Ptr d = success_data();
    d->set("unique_id", id);
    d->set("app", dev.app);
    d->set("stream", dev.stream);
    d->set("channel_id", dev.params["channel_id"]);
    d->set("rtp_port", dev.rtp_port);
    // Must come after the answer is filled, because the move empties dev. The id cannot be in the
    // map already, as it was checked above under the same lock.
    s.devices_.emplace(id, std::move(dev));
    return d;
  }

  static Object::Ptr destroy_device(media_service& s, const Object::Ptr& data, std::vector<std::string>& events) {
    const std::string id = text_member(data, "unique_id");
    auto it = s.devices_.find(id);
    if (it == s.devices_.end()) return failure("device not found: " + id);
    // Copied, not referenced, since the erase below destroys the entry that holds them.
    const std::string app = it->second.app, stream = it->second.stream;
    s.devices_.erase(it);
    // Records up to two events, record_stopped and stream_offline, so device_destroyed comes last.
    take_offline(s, app, stream, events);
    events.push_back(event("device_destroyed", app, stream, {{"unique_id", id}}));
    Object::Ptr d = success_data();
    d->set("unique_id", id);
    return d;
  }
};

// These defaults fix three things for the life of the object: which keys exist, the kind of each
// value, and so what set_value will accept.
media_service::media_service() {
  sms_config_ = {{"http_port", Var(Poco::Int64(8080))},
                 {"rtsp_port", Var(Poco::Int64(554))},
                 {"rtmp_port", Var(Poco::Int64(1935))},
                 {"rtp_port_range", Var(std::string("30000-30500"))},
                 {"record_path", Var(std::string("/var/lib/sms/record"))}};
  settings_ = {{"server_id", Var(std::string("sms-emulator"))},   {"hls_enable", Var(true)},
               {"hls_segment_sec", Var(Poco::Int64(2))},          {"record_file_sec", Var(Poco::Int64(3600))},
               {"stream_idle_timeout_sec", Var(Poco::Int64(15))}, {"max_streams", Var(Poco::Int64(64))}};
}

// Works on the map directly, so it records no event and does not look at max_streams. An entry of
// the same name is replaced by a fresh one that is not recording.
void media_service::preload(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> lk(mu_);
  stream_info info;
  info.origin = "preload";
  streams_[{app, stream}] = info;
}

bool media_service::has_method(const std::string& method) { return method_handlers::table().count(method) != 0; }

// The method name is checked first, then the envelope, then the arguments inside the handler.
// Parsing and writing the JSON happen outside the lock, which covers the handler alone.
outcome media_service::handle(const std::string& method, const std::string& request) {
  auto op = method_handlers::table().find(method);
  if (op == method_handlers::table().end()) throw_invalid("unknown method: " + method);

  Object::Ptr envelope;
  try {
    Poco::JSON::Parser parser; // fresh per request: a parser is unusable after a failure
    // The extraction also throws when the root is valid JSON but no object, such as an array; that
    // is a Poco exception too and gets the same message.
    envelope = parser.parse(saturate_wide_integers(request)).extract<Object::Ptr>();
  } catch (const Poco::Exception&) {
    throw_invalid("request is not a JSON object");
  }
  if (!envelope) throw_invalid("request is not a JSON object");
  if (!envelope->has("data")) throw_invalid("missing member: data");
  // Gives a null pointer when data is present but is no object, so has() alone would not be
  // enough.
  Object::Ptr data = envelope->getObject("data");
  if (!data) throw_invalid("invalid argument: data must be an object");

  outcome out;
  Object::Ptr result;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A handler that throws releases the lock on the way out, and the caller gets no outcome.
    result = op->second(*this, data, out.events);
  }
  Object answer;
  answer.set("data", result);
  // Set to this constant whatever msg_id the request carried.
  answer.set("msg_id", 401);
  // Returned as parsed, whatever its kind, and left out when the request had none.
  if (envelope->has("seq")) answer.set("seq", envelope->get("seq"));
  out.answer = to_text(answer);
  return out;
}

} // namespace sms_emu
