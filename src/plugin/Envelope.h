#pragma once
// The JSON forms of one exchange with the media service, apart from any
// client: request envelope, reply text, error envelope, and the Response
// form that joins them around one call.
#include <cstdint>
#include <functional>
#include <string>

#include <Poco/JSON/Object.h>

namespace kvx {

// {"data":request,"msg_id":401,"seq":seq}, compact; "data" is a copy.
std::string wrapRequest(const Poco::JSON::Object& request, std::int32_t seq);

// The answer's "data" object as compact text, into `out`; `out` is left
// alone when there is no "data". Throws the JSON parser's exception for text
// that is not JSON, Poco::BadCastException / InvalidAccessException for a top
// level that is no object, Poco::InvalidArgumentException for a "data" that
// is no object.
void unwrapAnswer(const std::string& answer, std::string& out);

// {"code":code,"msg":message}, compact.
std::string errorEnvelope(int code, const std::string& message);

// The Response form: the envelope of `request` goes to `call`, and the
// answer's "data" comes back; any std::exception on the way (of the call
// too) becomes the error envelope with code -1 and its what().
std::string respondWith(const Poco::JSON::Object& request, std::int32_t seq,
                        const std::function<std::string(std::string)>& call);

} // namespace kvx
