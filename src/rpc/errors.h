#pragma once
// The RPC link's failures: one error code per kind, the exceptions that carry
// them to callers, and the one place that tells which kind an exception is.
//
// Each exception keeps the standard base class and the text its callers
// have always been given ("timeout or deferred", "broken promise", ...), so
// code that catches std::out_of_range or reads what() sees no change; code
// that wants the kind reads it from rpc_failure::rpc_code() or failure_of().
// asio first, as everywhere in the client: its configuration must read the
// same macros in every file, or its inline allocation functions differ.
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sms_rpc {

enum class errc {
  timeout = 1,   // no answer within the call's time limit
  link_closed,   // the link went down before the answer was read
  service_error, // the service answered with a non-zero result code
  bad_answer,    // the answer does not decode as the expected shape
  bad_address,   // the target is not a numeric IPv6 or IPv4 address
  too_large,     // the call's frame would exceed the frame size limit
  queue_full,    // the write queue (or the subscription table) has no room for it
};

const std::error_category& rpc_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// The fixed texts callers read; service_error has none of its own (the
// service's text is the message) and bad_address keeps the system's text.
inline constexpr const char* timeout_text = "timeout or deferred";
inline constexpr const char* link_closed_text = "broken promise";
inline constexpr const char* bad_answer_text = "unpack failed: Args not match!";
inline constexpr const char* queue_full_text = "request queue full";
inline constexpr const char* subscriptions_full_text = "subscription table full";

// Mixed into every exception the client throws to a caller.
class rpc_failure {
public:
  explicit rpc_failure(errc e) noexcept : code_(e) {}
  rpc_failure(const rpc_failure&) = default;
  rpc_failure& operator=(const rpc_failure&) = default;
  virtual ~rpc_failure() = default;
  errc rpc_code() const noexcept { return code_; }

private:
  errc code_;
};

class timeout_error : public std::out_of_range, public rpc_failure {
public:
  timeout_error() : std::out_of_range(timeout_text), rpc_failure(errc::timeout) {}
};

// The library's own future_error reads "std::future_error: Broken promise";
// callers of this client are promised the plain text.
class broken_promise_error : public std::future_error, public rpc_failure {
public:
  broken_promise_error() : std::future_error(std::future_errc::broken_promise), rpc_failure(errc::link_closed) {}
  const char* what() const noexcept override { return link_closed_text; }
};

// The answer's error text, or empty: a failed body read gives an empty
// result, which callers see as a logic_error without a message; it is a
// link that closed under the call, not the service's refusal.
class service_error : public std::logic_error, public rpc_failure {
public:
  explicit service_error(const std::string& text) : std::logic_error(text), rpc_failure(errc::service_error) {}
  static service_error body_lost() { return service_error(errc::link_closed); }

private:
  explicit service_error(errc e) : std::logic_error(""), rpc_failure(e) {}
};

class bad_answer_error : public std::invalid_argument, public rpc_failure {
public:
  bad_answer_error() : std::invalid_argument(bad_answer_text), rpc_failure(errc::bad_answer) {}
};

// The I/O library's system error with its invalid-argument code, as callers
// of connect() expect it.
class bad_address_error : public asio::system_error, public rpc_failure {
public:
  bad_address_error() : asio::system_error(asio::error::invalid_argument), rpc_failure(errc::bad_address) {}
};

// A call whose body the media service would refuse: it closes the link on
// one, failing every call in flight, so such a call fails alone instead.
class too_large_error : public std::length_error, public rpc_failure {
public:
  explicit too_large_error(std::size_t body);
};

// A frame that does not fit in what is waiting to be written (bytes or
// frames), or a key that does not fit in the subscription table: it fails
// alone and at once, instead of growing the client's memory without bound.
class queue_full_error : public std::length_error, public rpc_failure {
public:
  explicit queue_full_error(const char* text = queue_full_text)
      : std::length_error(text), rpc_failure(errc::queue_full) {}
};

// The one mapping point: the kind of a failure the client threw, and its
// text as callers read it (what()). Empty for anything that is not one of
// the client's failures.
struct failure {
  errc code;
  std::string text;
};
std::optional<failure> failure_of(const std::exception_ptr& e);
// The same for the exception being handled; call it inside a catch block.
std::optional<failure> failure_of_current();

} // namespace sms_rpc

namespace std {
template <> struct is_error_code_enum<sms_rpc::errc> : true_type {};
} // namespace std
