// The client's side of the frame stream, without a socket: the input is a
// byte stream from the media service, cut into reads and fed to the client's
// frame reader; every frame is then taken apart as the client would. Call
// answers are decoded as text and as boolean, in place and by unpacking the
// whole body, and both ways must agree; published messages are decoded; the
// server side's reader goes over the same stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "answer_outcome.h"
#include "rpc/codec.h"
#include "rpc/frame_reader.h"
#include "rpc/req_result.h"

using namespace sms_rpc;

namespace {

#define CHECK(cond)                                                                                                    \
  do {                                                                                                                 \
    if (!(cond)) __builtin_trap();                                                                                     \
  } while (0)

void take_apart(const frame_view& f) {
  CHECK(f.body.size() == f.header.body_length);
  CHECK(f.bytes.size() == frame_header_size + f.body.size());
  CHECK(f.bytes.data() + frame_header_size == f.body.data());
  if (f.header.kind == std::uint8_t(frame_kind::call)) {
    if (!detail::scan_answer(f.body).usual) {
      // decode_answer leaves these to unpacking as they are
      sms_test::answer_outcome<std::string>(&decode_answer<std::string>, f.body);
      return;
    }
    CHECK(sms_test::answer_outcome<std::string>(&decode_answer<std::string>, f.body) ==
          sms_test::answer_outcome<std::string>(&detail::decode_answer_general<std::string>, f.body));
    CHECK(sms_test::answer_outcome<bool>(&decode_answer<bool>, f.body) ==
          sms_test::answer_outcome<bool>(&detail::decode_answer_general<bool>, f.body));
  } else if (f.header.kind == std::uint8_t(frame_kind::publish)) {
    try {
      published_message m = decode_published(f.body);
      CHECK(m.key.size() <= f.body.size() && m.payload.size() <= f.body.size());
    } catch (const std::invalid_argument&) {
    }
  }
}

// Feeds `stream` in reads of `cut` bytes; returns how many bytes came out in frames.
std::size_t read_all(std::string_view stream, std::size_t cut, header_rules rules, bool decode) {
  frame_reader reader(rules, 64);
  std::size_t out = 0;
  std::size_t at = 0;
  while (at < stream.size()) {
    auto [p, room] = reader.prepare();
    const std::size_t n = std::min({cut, room, stream.size() - at});
    std::copy_n(stream.data() + at, n, p);
    reader.commit(n);
    at += n;
    frame_view f;
    for (;;) {
      const auto r = reader.next(f);
      if (r == frame_reader::result::need_more) break;
      if (r == frame_reader::result::refused) {
        CHECK(reader.problem() != header_problem::none);
        CHECK(reader.refused_bytes().size() == frame_header_size);
        return out;
      }
      out += f.bytes.size();
      if (decode) take_apart(f);
    }
  }
  CHECK(out + reader.buffered() == stream.size());
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into reads.
  static const std::size_t cuts[] = {1, 3, 19, 20, 21, 64, 4096, ~std::size_t(0)};
  const std::size_t cut = cuts[data[0] % 8];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t whole = read_all(stream, ~std::size_t(0), header_rules::client(), false);
  // However the stream is cut, the same frames come out.
  CHECK(read_all(stream, cut, header_rules::client(), true) == whole);
  read_all(stream, cut, header_rules::server(), false);
  return 0;
}
