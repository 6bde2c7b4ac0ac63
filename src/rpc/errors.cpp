// The RPC error category and the mapping from an exception to its kind.
#include "rpc/errors.h"

#include "rpc/frame.h"

namespace sms_rpc {
namespace {

class category final : public std::error_category {
public:
  const char* name() const noexcept override { return "sms_rpc"; }
  // A number with no enumerator, such as 0 or 8, matches no case and reaches the text after the
  // switch.
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
    case errc::timeout:
      return timeout_text;
    case errc::link_closed:
      return link_closed_text;
    case errc::service_error:
      return "service error";
    case errc::bad_answer:
      return bad_answer_text;
    case errc::bad_address:
      return "not a numeric address";
    case errc::too_large:
      return "request too large";
    case errc::queue_full:
      return queue_full_text;
    }
    return "unknown rpc error";
  }
};

} // namespace

const std::error_category& rpc_category() noexcept {
  // Error categories compare by address, so the codes made here all have to refer to this single
  // instance.
  static const category c;
  return c;
}

too_large_error::too_large_error(std::size_t body)
    : std::length_error("request too large: a body of " + std::to_string(body) +
                        " bytes, the media service accepts less than " + std::to_string(max_body_size)),
      rpc_failure(errc::too_large) {}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), rpc_category()}; }

// Rethrowing is how the stored exception's type is recovered; a null pointer is turned away first,
// because rethrowing it is undefined.
std::optional<failure> failure_of(const std::exception_ptr& e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const rpc_failure& f) {
    // rpc_failure is not itself a std::exception, so the cast crosses to the sibling base. what()
    // is virtual: a broken_promise_error yields "broken promise" here.
    const auto* std_e = dynamic_cast<const std::exception*>(&f);
    return failure{f.rpc_code(), std_e ? std_e->what() : std::string()};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<failure> failure_of_current() { return failure_of(std::current_exception()); }

} // namespace sms_rpc
