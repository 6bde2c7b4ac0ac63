#pragma once
// MessagePack bodies of the frames. Pure: bytes in, values out.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

namespace sms_rpc {

struct free_deleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// A body taken over from the packer's buffer without a copy.
struct owned_body {
  std::unique_ptr<char, free_deleter> data;
  std::size_t size = 0;

  static owned_body from(msgpack::sbuffer& buf) {
    owned_body b;
    b.size = buf.size(); // release() zeroes the size: read it first
    b.data.reset(buf.release());
    return b;
  }
  std::string_view view() const { return {data.get(), size}; }
};

constexpr std::size_t initial_body_capacity = 2048;

// A packer's output appended to a byte vector: bodies are packed straight
// into the client's write queue.
struct vector_sink {
  std::vector<char>* out;
  void write(const char* p, std::size_t n) { out->insert(out->end(), p, p + n); }
};

// A call request body: an array of the arguments in their order.
template <class Sink, class... Args> void pack_args_to(Sink& sink, const Args&... args) {
  msgpack::packer<Sink> pk(sink);
  pk.pack_array(static_cast<std::uint32_t>(sizeof...(Args)));
  (pk.pack(args), ...);
}

template <class... Args> owned_body pack_args(const Args&... args) {
  msgpack::sbuffer buf(initial_body_capacity);
  pack_args_to(buf, args...);
  return owned_body::from(buf);
}

owned_body pack_subscription(std::string_view key, std::string_view token);
void pack_subscription_to(vector_sink& sink, std::string_view key, std::string_view token);

// Unpacks one object with limits fit for untrusted input; throws on bad data.
msgpack::object_handle unpack_body(std::string_view body);

// Element i of an array object, or nullptr when the array is shorter.
const msgpack::object* array_element(const msgpack::object& arr, std::uint32_t i);

// Strict element readers: throw std::invalid_argument on a type mismatch.
std::int32_t read_int32(const msgpack::object& o);
std::string_view read_string(const msgpack::object& o);
bool read_bool(const msgpack::object& o);

// A published message: [code, key, payload]; views stay valid while `handle` lives.
struct published_message {
  msgpack::object_handle handle;
  std::int32_t code = 0;
  std::string_view key;
  std::string_view payload;
};
published_message decode_published(std::string_view body);

// Server side of the same frames.
std::vector<std::string> decode_string_args(std::string_view body);
std::string pack_response(std::int32_t code, std::string_view value);
std::string pack_response_bool(std::int32_t code, bool value);
std::string pack_published(std::int32_t code, std::string_view key, std::string_view payload);

} // namespace sms_rpc
