// The pure frame codec: digests, function ids, headers and bodies, the frame
// reader, the write queue and the reading of answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "answer_outcome.h"
#include "rpc/call_table.h"
#include "rpc/codec.h"
#include "rpc/errors.h"
#include "rpc/frame.h"
#include "rpc/frame_queue.h"
#include "rpc/frame_reader.h"
#include "rpc/function_ids.h"
#include "rpc/md5.h"
#include "rpc/req_result.h"
#include "test_support.h"

using namespace sms_rpc;

namespace {

// The high half of each byte comes first, so 0x5D becomes "5d". The digits are lower case to match
// the expected strings in the table below.
std::string hex(const md5_digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Taking ints lets a test write 0xFF or 0x90 without a cast for each value. The string is built
// one char at a time, so zero bytes inside it are kept, which a C string literal passed without
// its length would lose.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

} // namespace

// MD5 padding adds one marker byte and an eight-byte length. 55 bytes is thus the longest input
// that fits one 64-byte block (55 + 1 + 8 = 64), 56 bytes spill into a second block, and 64 bytes
// need a second block that holds padding alone.
TEST(Md5, Rfc1321Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // lengths around the padding boundary: one block, two blocks, a full block
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hex(md5(in)), want) << "input of " << in.size() << " bytes";
}

// The id is the first four bytes of the name's MD5, read with the first byte as the highest. The
// empty name shows it: its digest starts d41d8cd9 and its id is 0xD41D8CD9.
TEST(FunctionId, NamesAndNulTruncation) {
  EXPECT_EQ(function_id("hello"), 0x5D41402Au);
  EXPECT_EQ(function_id("media_event"), 0x6CD11135u);
  // The explicit length of 11 makes the view carry the zero byte and "world" too, so it is
  // function_id itself that stops at the zero. The id equals that of plain "hello".
  EXPECT_EQ(function_id(std::string_view("hello\0world", 11)), 0x5D41402Au);
  EXPECT_EQ(function_id(""), 0xD41D8CD9u);
}

TEST(FrameHeader, HelloCallFrameBytes) {
  // The magic is not set here, so the first expected byte, 0x27 (39 in decimal), also pins the
  // default value of the field.
  frame_header h;
  h.kind = 0;
  h.body_length = 1;
  h.request_id = 1;
  h.function_id = function_id("hello");
  std::uint8_t out[frame_header_size];
  encode_header(h, out);
  // The 20 bytes are the magic, the kind, two bytes left zero, four of body length, eight of
  // request id and four of function id. Numbers go out lowest byte first, so the id 0x5D41402A
  // appears as 2A 40 41 5D.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), frame_header_size),
            bytes({0x27, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x40, 0x41, 0x5D}));
  auto back = decode_header(out);
  EXPECT_EQ(back.kind, 0);
  EXPECT_EQ(back.body_length, 1u);
  EXPECT_EQ(back.request_id, 1u);
  EXPECT_EQ(back.function_id, 0x5D41402Au);
}

TEST(FrameHeader, DecodesLittleEndianWideValues) {
  // Each wide field has different bytes in every place, so a swapped or shifted byte changes the
  // result. The bytes 0xAA and 0xBB at offsets 2 and 3 belong to no checked field and must not
  // leak into the length, which starts at offset 4.
  const std::string raw = bytes({0,    1,    0xAA, 0xBB, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD,
                                 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x04, 0x03, 0x02, 0x01});
  auto h = decode_header(reinterpret_cast<const std::uint8_t*>(raw.data()));
  EXPECT_EQ(h.magic, 0); // not examined by the reader
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(h.body_length, 0x12345678u);
  EXPECT_EQ(h.request_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(h.function_id, 0x01020304u);
}

// The accepted range is 1 to 10485759 (10 * 1024 * 1024 - 1): the limit itself is already too
// long. Zero fails here, so the empty heartbeat that the server rules let through has to be an
// exception made elsewhere.
TEST(FrameHeader, BodyLengthLimits) {
  EXPECT_EQ(max_body_size, 10485760u); // the service's limit too: it is not ours to move
  EXPECT_FALSE(body_length_acceptable(0));
  EXPECT_TRUE(body_length_acceptable(1));
  EXPECT_TRUE(body_length_acceptable(max_body_size - 1));
  EXPECT_FALSE(body_length_acceptable(max_body_size));
  EXPECT_FALSE(body_length_acceptable(0xFFFFFFFFu));
}

TEST(Codec, RequestAndSubscriptionBodies) {
  // Arguments travel as one msgpack array even when there are none, hence 0x90 for an empty call.
  // One argument "ab" gives 0x91, then 0xA2 for a string of two bytes.
  EXPECT_EQ(std::string(pack_args().view()), bytes({0x90}));
  EXPECT_EQ(std::string(pack_args(std::string("ab")).view()), bytes({0x91, 0xA2, 'a', 'b'}));
  // A subscription is a two-element array of key and second string. "media_event" has 11
  // characters, so its header is 0xA0 + 11 = 0xAB, and the empty string still takes its own byte,
  // 0xA0.
  EXPECT_EQ(std::string(pack_subscription("media_event", "").view()),
            bytes({0x92, 0xAB, 'm', 'e', 'd', 'i', 'a', '_', 'e', 'v', 'e', 'n', 't', 0xA0}));
  // array 16 header beyond fifteen arguments
  auto many = pack_args(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  // The cast matters where char is signed: the byte 0xDC would otherwise compare as -36 and never
  // match.
  EXPECT_EQ(std::uint8_t(many.view()[0]), 0xDC);
}

// A published message is an array of code, key and payload, in that order. Elements missing at the
// end leave their defaults, so an empty array decodes to code 0 and an empty key, while an element
// of the wrong type is an error.
TEST(Codec, PublishedMessages) {
  auto m = decode_published(pack_published(0, "media_event", std::string("a\0b", 3)));
  EXPECT_EQ(m.key, "media_event");
  EXPECT_EQ(m.payload, std::string_view("a\0b", 3));
  auto empty = decode_published(bytes({0x90}));
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.key, "");
  EXPECT_THROW(decode_published(bytes({0xA1, 'x'})), std::invalid_argument); // a string, not an array
  // The right number of elements is not enough: the first must be a number, and here it is the
  // string "x".
  EXPECT_THROW(decode_published(bytes({0x93, 0xA1, 'x', 0xA1, 'k', 0xA1, 'p'})), std::invalid_argument);
}

// The announced count must not be used to reserve memory before the elements are seen. A failed
// allocation would surface as another exception type, such as std::bad_alloc, and these
// expectations accept only std::invalid_argument.
TEST(Codec, HostileHeadersDoNotAllocateWildly) {
  // array32 announcing four billion elements in five bytes
  EXPECT_THROW(decode_published(bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})), std::invalid_argument);
  EXPECT_THROW(req_result(bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})).as<std::string>(), std::invalid_argument);
}

// How a response body turns into a value or an exception.
TEST(ReqResult, AsTable) {
  // std::invalid_argument derives from std::logic_error, so a malformed body and an error reported
  // by the service have to be told apart explicitly.
  enum class outcome { value, logic, invalid };
  struct row {
    const char* name;
    std::string body;
    outcome expect;
    std::string text; // value or logic_error message
  };
  // A missing value or text reads as empty and elements after the second are ignored. The byte
  // 0xFF is the code -1, and any code other than zero means an error. The 64-bit code in the table
  // is 2 to the power 56, too big for the 32-bit code, and the last body ends right after a string
  // header that still needs its length.
  const row rows[] = {
      {"code 0 and a string", pack_response(0, "ok"), outcome::value, "ok"},
      {"code 0 only", bytes({0x91, 0x00}), outcome::value, ""},
      {"empty array", bytes({0x90}), outcome::value, ""},
      {"code 0, bin value", bytes({0x92, 0x00, 0xC4, 0x02, 'h', 'i'}), outcome::value, "hi"},
      {"extra elements ignored", bytes({0x93, 0x00, 0xA1, 'v', 0xC0}), outcome::value, "v"},
      {"code 1 and a text", pack_response(1, "stream not found"), outcome::logic, "stream not found"},
      {"code 1 only", bytes({0x91, 0x01}), outcome::logic, ""},
      {"negative code", bytes({0x92, 0xFF, 0xA1, 'e'}), outcome::logic, "e"},
      {"empty body", "", outcome::logic, ""},
      {"code is a string", bytes({0x92, 0xA1, '0', 0xA1, 'x'}), outcome::invalid, ""},
      {"not an array", bytes({0xA2, 'o', 'k'}), outcome::invalid, ""},
      {"value of the wrong type", bytes({0x92, 0x00, 0x05}), outcome::invalid, ""},
      {"error text not a string", bytes({0x92, 0x01, 0x05}), outcome::invalid, ""},
      {"code beyond 32 bits", bytes({0x92, 0xCF, 1, 0, 0, 0, 0, 0, 0, 0, 0xA1, 'x'}), outcome::invalid, ""},
      {"broken msgpack", bytes({0x92, 0x00, 0xDA}), outcome::invalid, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    req_result result(r.body);
    switch (r.expect) {
    case outcome::value:
      EXPECT_EQ(result.as<std::string>(), r.text);
      break;
    case outcome::logic:
      // The order of the handlers matters: std::invalid_argument would also match the
      // std::logic_error handler, so it is caught first and reported as a failure.
      try {
        result.as<std::string>();
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        ADD_FAILURE() << "invalid_argument: " << e.what();
      } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), r.text);
      }
      break;
    case outcome::invalid:
      // Every malformed shape gives the same text, whether the array, the code or the value is at
      // fault, so callers can't tell these cases apart by message.
      EXPECT_THROW_WHAT(result.as<std::string>(), std::invalid_argument, "unpack failed: Args not match!");
      break;
    }
  }
}

// A success without a value reads as false. The string "true" is not converted: the value must be
// a msgpack boolean.
TEST(ReqResult, BooleanResults) {
  EXPECT_TRUE(req_result(pack_response_bool(0, true)).as<bool>());
  EXPECT_FALSE(req_result(bytes({0x91, 0x00})).as<bool>());
  EXPECT_THROW(req_result(pack_response(0, "true")).as<bool>(), std::invalid_argument);
}

// --- the frame reader ----------------------------------------------------------

namespace {

// The body length is taken from the body itself, so a frame built here always has a header that
// agrees with what follows. Tests that need a header announcing something else use header_only.
std::string frame_bytes(std::uint8_t kind, std::uint64_t id, std::uint32_t fid, const std::string& body,
                        std::uint8_t magic = frame_magic) {
  frame_header h;
  h.magic = magic;
  h.kind = kind;
  h.body_length = static_cast<std::uint32_t>(body.size());
  h.request_id = id;
  h.function_id = fid;
  // The string must have its full header size before encoding, because encode_header writes
  // through a raw pointer and can't make it longer.
  std::string out(frame_header_size, '\0');
  encode_header(h, reinterpret_cast<std::uint8_t*>(out.data()));
  return out + body;
}

// Announces a body without supplying one, which lets a test name a length of 4 GiB without
// allocating it. The function id keeps its default, since the header rules under test don't depend
// on it.
std::string header_only(std::uint8_t magic, std::uint8_t kind, std::uint32_t len, std::uint64_t id) {
  frame_header h;
  h.magic = magic;
  h.kind = kind;
  h.body_length = len;
  h.request_id = id;
  std::string out(frame_header_size, '\0');
  encode_header(h, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Every frame the reader hands out for `stream` fed in pieces of `chunk` bytes.
std::vector<std::string> frames_of(const std::string& stream, std::size_t chunk, header_rules rules) {
  // A read-ahead of 64 bytes is smaller than several of the test frames, so the buffer has to grow
  // while they are coming in.
  frame_reader reader(rules, 64);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(std::string_view(stream).substr(at, chunk));
    frame_view f;
    // One piece may complete several frames, so next() is called until it has no more to give. A
    // refusal also ends the loop, but its bytes stay buffered and the check on buffered() at the
    // end catches it.
    while (reader.next(f) == frame_reader::result::frame) {
      EXPECT_EQ(f.body.size(), f.header.body_length);
      EXPECT_EQ(f.bytes.substr(frame_header_size), f.body);
      // The frame is copied here because f.bytes is only a view, and the next feed may move or
      // reuse the memory behind it.
      out.emplace_back(f.bytes);
    }
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

} // namespace

TEST(FrameReader, EveryWayOfCuttingTheStreamGivesTheSameFrames) {
  const std::vector<std::string> sent = {
      frame_bytes(0, 0, 0, ""), // a heartbeat: only the server side takes it
      frame_bytes(0, 1, function_id("hello"), bytes({0x90})),
      frame_bytes(1, 0, function_id("media_event"), pack_published(0, "media_event", "{}")),
      frame_bytes(0, 2, 7, std::string(100000, 'b')), // larger than the reader's read-ahead
      frame_bytes(0, 3, 7, bytes({0x92, 0x00, 0xA1, 'x'})),
  };
  std::string stream;
  for (const auto& f : sent) stream += f;
  // Pieces of 1 byte cut inside every field, 7 drifts across the 20-byte headers, 20 and 21 are a
  // header alone and a header with one body byte, and the last size delivers the whole stream at
  // once.
  for (std::size_t chunk :
       {std::size_t(1), std::size_t(7), std::size_t(20), std::size_t(21), std::size_t(4096), stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(chunk));
    EXPECT_EQ(frames_of(stream, chunk, header_rules::server()), sent);
  }
  // The client side refuses the heartbeat it would never be sent.
  frame_reader client;
  // A reader built without arguments applies the client rules. The heartbeat is the first frame of
  // the stream, so the very first next() refuses and the valid frames behind it are not reached.
  client.feed(stream);
  frame_view f;
  EXPECT_EQ(client.next(f), frame_reader::result::refused);
  EXPECT_EQ(client.problem(), header_problem::empty_body);
}

// What each side refuses at the header, before any body byte.
TEST(FrameReader, HeaderRulesOfEachSide) {
  struct row {
    const char* name;
    std::string header;
    header_problem client, server;
  };
  // The client side checks only the body length, while the server side also checks magic (39 is
  // 0x27) and kind. A heartbeat is kind 0 with id 0 and no body: give it the id 5 or the kind 1
  // and the server refuses it as well.
  const row rows[] = {
      {"call", header_only(39, 0, 1, 1), header_problem::none, header_problem::none},
      {"magic 0", header_only(0, 0, 1, 1), header_problem::none, header_problem::bad_magic},
      {"kind 2", header_only(39, 2, 1, 1), header_problem::none, header_problem::unknown_kind},
      {"heartbeat", header_only(39, 0, 0, 0), header_problem::empty_body, header_problem::none},
      {"empty call", header_only(39, 0, 0, 5), header_problem::empty_body, header_problem::empty_body},
      {"empty publish", header_only(39, 1, 0, 0), header_problem::empty_body, header_problem::empty_body},
      {"largest body", header_only(39, 0, max_body_size - 1, 1), header_problem::none, header_problem::none},
      {"body at the limit", header_only(39, 0, max_body_size, 1), header_problem::too_large, header_problem::too_large},
      {"body of 4 GiB", header_only(39, 0, 0xFFFFFFFFu, 1), header_problem::too_large, header_problem::too_large},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (auto [rules, want] :
         {std::pair{header_rules::client(), r.client}, std::pair{header_rules::server(), r.server}}) {
      // Each side gets a fresh reader, because a refusal would otherwise carry over into the next
      // check.
      frame_reader reader(rules);
      reader.feed(r.header);
      frame_view f;
      const auto got = reader.next(f);
      if (want == header_problem::none) {
        // accepted: a header with a body waits for it, a heartbeat is whole
        EXPECT_NE(got, frame_reader::result::refused);
        // No body byte was fed, so a header announcing a body must leave the reader waiting inside
        // it, while the heartbeat on the server side is handed out at once and leaves no body
        // pending.
        EXPECT_EQ(reader.inside_body(), got == frame_reader::result::need_more);
      } else {
        EXPECT_EQ(got, frame_reader::result::refused);
        EXPECT_EQ(reader.problem(), want);
        // Only the header was fed, so the refused bytes kept for diagnosis must be exactly those.
        EXPECT_EQ(reader.refused_bytes(), r.header);
        EXPECT_FALSE(reader.inside_body());
        EXPECT_FALSE(describe(want, reader.refused_header()).empty());
      }
    }
  }
}

TEST(FrameReader, RefusalStaysUntilResetAndFramesBeforeItAreKept) {
  frame_reader reader;
  const std::string good = frame_bytes(0, 1, 0, bytes({0x90}));
  // The bad header, an empty call with id 2, sits between two good frames. The first must still
  // come out, while the one behind it can't, as the reader no longer knows where a frame starts.
  reader.feed(good + header_only(39, 0, 0, 2) + good);
  frame_view f;
  ASSERT_EQ(reader.next(f), frame_reader::result::frame);
  EXPECT_EQ(f.bytes, good);
  EXPECT_EQ(reader.next(f), frame_reader::result::refused);
  // Feeding more good data doesn't lift a refusal. Only reset() does, and it discards everything
  // buffered, including this frame, so the frame received at the end is the one fed after the
  // reset.
  reader.feed(good);
  EXPECT_EQ(reader.next(f), frame_reader::result::refused);
  reader.reset();
  EXPECT_EQ(reader.buffered(), 0u);
  reader.feed(good);
  EXPECT_EQ(reader.next(f), frame_reader::result::frame);
}

// A header alone does not make the reader take its whole announced body;
// the room grows with what arrives, and the frame comes out whole.
TEST(FrameReader, RoomGrowsWithTheFrameUnderWay) {
  frame_reader reader(header_rules::client(), 64);
  const std::string frame = frame_bytes(0, 9, 0, std::string(1 << 20, 'q'));
  // The header announces 1048576 bytes, but only three of them arrive. The room offered next must
  // stay below the announced size, so a peer can't claim memory with a header alone.
  reader.feed(std::string_view(frame).substr(0, frame_header_size + 3));
  frame_view f;
  EXPECT_EQ(reader.next(f), frame_reader::result::need_more);
  ASSERT_TRUE(reader.inside_body());
  EXPECT_EQ(reader.pending_header().request_id, 9u);
  EXPECT_LT(reader.prepare().second, std::size_t(1) << 20);
  std::size_t at = frame_header_size + 3;
  while (at < frame.size()) {
    // prepare() is called again on each turn because the buffer may have grown and moved since the
    // last commit. Only the bytes reported to commit() count as received, and at most the offered
    // room may be written.
    auto [p, room] = reader.prepare();
    const std::size_t n = std::min(room, frame.size() - at);
    std::memcpy(p, frame.data() + at, n);
    reader.commit(n);
    at += n;
  }
  ASSERT_EQ(reader.next(f), frame_reader::result::frame);
  EXPECT_EQ(f.bytes, frame);
}

// A reader that owns large bodies reads the rest of one straight into a
// string its taker may swap out (reads never exceed the room offered, so
// every split gets there); small frames around it, a body just beyond the
// read-ahead, a frame given back and the failed-read queries are as before.
TEST(FrameReader, LargeBodiesOfTheirOwnComeOutWholeAndInOrder) {
  constexpr std::size_t ahead = 4096;
  std::string big_body(100000, '\0');
  // A repeating alphabet instead of one letter makes pieces that are lost, doubled or out of order
  // show up in the comparison, as long as the shift is not a multiple of 26.
  for (std::size_t i = 0; i < big_body.size(); ++i) big_body[i] = char('a' + i % 26);
  const std::string small = frame_bytes(0, 1, 0, bytes({0x91, 0x01}));
  const std::string big = frame_bytes(1, 2, 0, big_body);
  // just beyond the read-ahead: its rest stays in the shared buffer
  const std::string edge = frame_bytes(0, 3, 0, std::string(ahead + 10, 'e'));
  const std::string stream = small + big + small + edge + big;
  for (const std::size_t chunk : {std::size_t(1000), ahead, std::size_t(65536), stream.size()}) {
    SCOPED_TRACE(chunk);
    // The last argument turns on separate ownership of large bodies, which the other readers in
    // these tests leave at its default.
    frame_reader reader(header_rules::client(), ahead, true);
    std::vector<std::pair<std::uint64_t, bool>> got; // id, whether its body was owned
    std::size_t at = 0;
    bool given_back = false;
    frame_view f;
    while (got.size() < 5) {
      const auto r = reader.next(f);
      ASSERT_NE(r, frame_reader::result::refused);
      if (r == frame_reader::result::frame) {
        // The first large frame is given back once and not counted. The following next() must
        // return the same frame with its owned body intact, although that body does not lie in the
        // shared buffer.
        if (f.header.request_id == 2 && !given_back) {
          reader.put_back(); // taken again by the next next()
          given_back = true;
          continue;
        }
        const std::string_view want = f.header.request_id == 2   ? std::string_view(big_body)
                                      : f.header.request_id == 3 ? std::string_view(edge).substr(frame_header_size)
                                                                 : std::string_view(small).substr(frame_header_size);
        EXPECT_EQ(f.body, want);
        // body_owner is null for a body that lies in the shared buffer. Where it is set, the
        // string must hold the same bytes as the body view.
        if (f.body_owner) {
          EXPECT_EQ(*f.body_owner, want);
        }
        got.emplace_back(f.header.request_id, f.body_owner != nullptr);
        continue;
      }
      if (reader.inside_body()) {
        const frame_header h = reader.pending_header();
        EXPECT_TRUE(h.request_id == 2 || h.request_id == 3);
      }
      // Stops a reader that still asks for data when the stream is used up; without it the loop
      // would go on forever, committing zero bytes each time.
      ASSERT_LT(at, stream.size());
      auto [p, room] = reader.prepare();
      const std::size_t n = std::min({room, chunk, stream.size() - at});
      std::memcpy(p, stream.data() + at, n);
      reader.commit(n);
      at += n;
    }
    // Only the 100000-byte bodies are owned. Frame 3 has 4106 bytes, ten more than the read-ahead,
    // and that small excess does not earn it a string of its own.
    const std::vector<std::pair<std::uint64_t, bool>> want_ids = {
        {1, false}, {2, true}, {1, false}, {3, false}, {2, true}};
    EXPECT_EQ(got, want_ids);
    EXPECT_EQ(at, stream.size());
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Once a read-ahead's worth of a large body has come, the buffer makes room
// for the rest of it in one step: the body is read without further growth.
TEST(FrameReader, RoomForTheWholeRestOnceTheBodyIsUnderWay) {
  constexpr std::size_t ahead = 4096;
  frame_reader reader(header_rules::client(), ahead);
  const std::string frame = frame_bytes(0, 9, 0, std::string(1 << 20, 'q'));
  reader.feed(std::string_view(frame).substr(0, frame_header_size + ahead));
  auto [p, room] = reader.prepare();
  // This has to be an ASSERT: the copy below writes all the remaining 1044480 bytes (1048576 -
  // 4096) at once and would overrun a smaller room.
  ASSERT_GE(room, frame.size() - frame_header_size - ahead);
  const char* const start = p;
  std::memcpy(p, frame.data() + frame_header_size + ahead, frame.size() - frame_header_size - ahead);
  reader.commit(frame.size() - frame_header_size - ahead);
  frame_view f;
  ASSERT_EQ(reader.next(f), frame_reader::result::frame);
  EXPECT_EQ(f.bytes, frame);
  EXPECT_EQ(f.bytes.data() + frame_header_size + ahead, start); // read in place, not moved again
}

TEST(FrameReader, AFrameGivenBackIsHandedOutAgain) {
  frame_reader r;
  r.feed(frame_bytes(0, 7, 0, bytes({0x90})) + frame_bytes(1, 0, 0, bytes({0x91, 0xA0})));
  frame_view f;
  ASSERT_EQ(r.next(f), frame_reader::result::frame);
  ASSERT_EQ(r.next(f), frame_reader::result::frame);
  EXPECT_EQ(f.header.kind, 1);
  // Only the frame handed out last goes back, so the kind 1 frame is repeated and the kind 0 frame
  // before it is not.
  r.put_back();
  ASSERT_EQ(r.next(f), frame_reader::result::frame);
  EXPECT_EQ(f.header.kind, 1);
  EXPECT_EQ(f.body, bytes({0x91, 0xA0}));
  EXPECT_EQ(r.next(f), frame_reader::result::need_more);
  r.put_back(); // nothing handed out since: a no-op
  EXPECT_EQ(r.next(f), frame_reader::result::need_more);
}

TEST(FrameReader, TakeHandsOutRawBytesAndForgetsARefusal) {
  frame_reader reader;
  reader.feed(header_only(39, 0, 0, 1) + "xyz");
  frame_view f;
  EXPECT_EQ(reader.next(f), frame_reader::result::refused);
  // 23 bytes are buffered, 20 of header and 3 of "xyz". Taking 5 leaves 18, which is the header
  // size less 2, and asking for 100 then returns just those 18.
  EXPECT_EQ(reader.take(5).size(), 5u);
  EXPECT_EQ(reader.buffered(), frame_header_size - 2);
  EXPECT_EQ(reader.take(100).size(), frame_header_size - 2);
  // An empty reader normally asks for more; getting that answer here, and not another refusal,
  // shows that take() cleared the refused state.
  EXPECT_EQ(reader.next(f), frame_reader::result::need_more);
}

// --- the write queue -----------------------------------------------------------

TEST(FrameQueue, CallsAreDroppedByIdAndFramesGoInFrontWholly) {
  // Builds a packer, the callback that writes a frame's body into the sink. The argument is
  // captured by value because the packer is used after pack() has returned.
  auto pack = [](std::string arg) { return [arg](vector_sink& s) { pack_args_to(s, arg); }; };
  frame_queue q;
  q.append(frame_kind::call, 1, 11, pack("one"));
  q.append(frame_kind::call, 0, 0, [](vector_sink&) {}); // a heartbeat
  q.append(frame_kind::call, 2, 22, pack("two"));
  const std::string one = frame_bytes(0, 1, 11, std::string(pack_args(std::string("one")).view()));
  const std::string beat = frame_bytes(0, 0, 0, "");
  const std::string two = frame_bytes(0, 2, 22, std::string(pack_args(std::string("two")).view()));
  EXPECT_EQ(q.bytes(), one + beat + two);

  // The frames to go in front are collected in a queue of their own, so prepend() can insert them
  // as whole frames and never in the middle of one.
  frame_queue front;
  front.append(frame_kind::publish, 0, 33, [](vector_sink& s) { pack_subscription_to(s, "media_event", ""); });
  const std::string sub = frame_bytes(1, 0, 33, std::string(pack_subscription("media_event", "").view()));
  q.prepend(front);
  // Done after the prepend on purpose: the call no longer starts at offset 0, so the queue must
  // find it at its shifted position and close the gap without touching its neighbours.
  EXPECT_TRUE(q.drop_call(1));
  EXPECT_FALSE(q.drop_call(1));
  EXPECT_FALSE(q.drop_call(0)); // heartbeats are not calls
  EXPECT_EQ(q.bytes(), sub + beat + two);
  EXPECT_TRUE(q.drop_call(2));
  EXPECT_EQ(q.bytes(), sub + beat);

  std::vector<char> out;
  q.take(out);
  EXPECT_EQ(std::string(out.data(), out.size()), sub + beat);
  EXPECT_TRUE(q.empty());
  // a packer that fails leaves the queue as it was
  q.append(frame_kind::call, 3, 0, pack("three"));
  // The packer writes part of a body before it throws, so append() must take back both that part
  // and the room for the header, leaving just the frame of call 3.
  EXPECT_THROW(q.append(frame_kind::call, 4, 0,
                        [](vector_sink& s) {
                          pack_args_to(s, std::string("half"));
                          throw std::runtime_error("packer failed");
                        }),
               std::runtime_error);
  EXPECT_EQ(q.bytes(), frame_bytes(0, 3, 0, std::string(pack_args(std::string("three")).view())));
}

// A body the service would refuse is not queued: the frame fails alone and
// the queue stays as it was; one byte less goes in.
TEST(FrameQueue, ABodyTheServiceRefusesIsNotQueued) {
  frame_queue q;
  q.append(frame_kind::call, 1, 11, [](vector_sink& s) { pack_args_to(s, std::string("kept")); });
  const std::string before(q.bytes());
  // The body is plain filler and not msgpack, since the queue looks at its size and not at its
  // content.
  auto body = [](std::size_t n) { return [n](vector_sink& s) { s.write(std::string(n, 'x').data(), n); }; };
  EXPECT_THROW(q.append(frame_kind::call, 2, 22, body(max_body_size)), frame_too_large);
  EXPECT_EQ(q.bytes(), before);
  try {
    // 10485760 + 7 gives the 10485767 in the message. The handler catches std::length_error, so
    // callers that know only the standard type can handle this refusal too.
    q.append(frame_kind::call, 2, 22, body(max_body_size + 7));
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "request too large: a body of 10485767 bytes, the media service accepts less than 10485760");
  }
  q.append(frame_kind::call, 3, 33, body(max_body_size - 1));
  // The body limit does not include the header: the largest accepted frame takes 10485759 bytes
  // plus the 20 of its header.
  EXPECT_EQ(q.size(), before.size() + frame_header_size + max_body_size - 1);
}

// The room a frame may fill: a frame past the byte or the frame bound is
// not queued and the queue stays as it was; one that fits exactly goes in.
TEST(FrameQueue, AFrameBeyondItsRoomIsNotQueued) {
  auto body = [](std::size_t n) { return [n](vector_sink& s) { s.write(std::string(n, 'x').data(), n); }; };
  const std::size_t frame100 = frame_header_size + 100;
  struct row {
    const char* name;
    frame_queue::room room;
    bool fits;
  };
  // The room bounds the whole queue after the append, not the new frame alone. Each frame takes 20
  // + 100 = 120 bytes and one is already queued, so 240 bytes fit and 239 do not. A room of 139
  // leaves 19 bytes, one less than a header needs.
  const row rows[] = {
      {"unbounded", {}, true},
      {"exactly the bytes", {2 * frame100, SIZE_MAX}, true},
      {"one byte short", {2 * frame100 - 1, SIZE_MAX}, false},
      {"not even a header", {frame100 + frame_header_size - 1, SIZE_MAX}, false},
      {"exactly the frames", {SIZE_MAX, 2}, true},
      {"one frame short", {SIZE_MAX, 1}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    frame_queue q;
    q.append(frame_kind::call, 1, 11, body(100));
    const std::string before(q.bytes());
    if (r.fits) {
      q.append(frame_kind::call, 2, 22, body(100), r.room);
      EXPECT_EQ(q.size(), 2 * frame100);
      EXPECT_EQ(q.frames(), 2u);
    } else {
      try {
        q.append(frame_kind::call, 2, 22, body(100), r.room);
        ADD_FAILURE() << "queued";
      } catch (const queue_full_error& e) {
        EXPECT_EQ(e.rpc_code(), errc::queue_full);
        EXPECT_STREQ(e.what(), "request queue full");
      }
      EXPECT_EQ(q.bytes(), before);
      EXPECT_EQ(q.frames(), 1u);
      // The refused call must leave no trace under its id either, while the call queued before it
      // can still be found and dropped.
      EXPECT_FALSE(q.drop_call(2));
      EXPECT_TRUE(q.drop_call(1));
      EXPECT_EQ(q.frames(), 0u);
    }
  }
}

// What close() failed between a call's registration and its queueing is
// known by id, and its frame can be dropped before a new link writes.
TEST(FrameQueue, FramesOfCallsThatCloseFailedAreDropped) {
  call_table calls;
  const call_ticket failed = calls.open_slot();
  EXPECT_EQ(calls.failed_through(), 0u);
  calls.fail_all();
  const call_ticket later = calls.open_slot(); // registered after the close: still wanted
  // fail_all() records the newest id registered so far as the mark. Ids rise with each slot, so a
  // call opened afterwards lies above the mark and is not taken for a failed one.
  EXPECT_EQ(calls.failed_through(), failed.id);
  EXPECT_FALSE(calls.contains(failed.id));
  EXPECT_TRUE(calls.contains(later.id));
  frame_queue q;
  auto pack = [](vector_sink& s) { pack_args_to(s, std::string("x")); };
  q.append(frame_kind::call, failed.id, 1, pack);
  q.append(frame_kind::call, 0, 0, [](vector_sink&) {}); // a heartbeat stays
  q.append(frame_kind::call, later.id, 1, pack);
  const std::size_t callFrame = frame_header_size + pack_args(std::string("x")).view().size();
  // Both conditions count: the id must be at or below the mark and must have left the table.
  // Heartbeats carry id 0, which is below any mark, so drop_calls_if has to pass over them by
  // itself.
  q.drop_calls_if([&](std::uint64_t id) { return id <= calls.failed_through() && !calls.contains(id); });
  // What remains is the 20-byte heartbeat and one call of 20 + 3 bytes, 43 in total.
  EXPECT_EQ(q.size(), frame_header_size + callFrame);
  EXPECT_FALSE(q.drop_call(failed.id));
  EXPECT_TRUE(q.drop_call(later.id));
  // Both tickets are handed back before the table goes away: the failed one is released, and the
  // one still waiting for an answer is abandoned.
  calls.release(failed);
  calls.abandon(later);
}

TEST(FunctionIdCache, SameIdsAsTheDigest) {
  function_id_cache cache;
  for (const char* name : {"hello", "media_event", "getConfig", "hello"})
    EXPECT_EQ(cache.get(name), function_id(name)) << name;
  // Four lookups but three entries, because the second "hello" finds the first.
  EXPECT_EQ(cache.size(), 3u);
  // 2000 different names are more than the 1024 entries allowed. Whatever the cache does with the
  // surplus, the id of the last name must still be right.
  for (int i = 0; i < 2000; ++i) cache.get("name-" + std::to_string(i));
  EXPECT_LE(cache.size(), 1024u); // names from callers cannot grow it without end
  EXPECT_EQ(cache.get("name-1999"), function_id("name-1999"));
}

// --- answers read in place -------------------------------------------------------

// The in-place reading of the usual shapes gives exactly what unpacking
// the whole body gives, for every shape around the usual ones.
TEST(Answers, InPlaceDecodingAgreesWithUnpacking) {
  // 300 characters are more than the 255 that a one-byte length can express, which forces the
  // string header with a two-byte length.
  const std::string big(300, 'v');
  // The range cases sit right at the edges of a 32-bit code: 0xCE 80 00 00 00 is 2147483648, one
  // above the largest value, and the int64 ending in 7F FF FF FF is -2147483649, one below the
  // smallest.
  const std::vector<std::string> bodies = {
      pack_response(0, "ok"),
      pack_response(0, big), // str16
      pack_response(1, "stream not found"),
      pack_response_bool(0, true),
      pack_response_bool(0, false),
      pack_response_bool(3, true), // an error whose text is not a string
      bytes({0x90}),               // no elements
      bytes({0x91, 0x00}),         // code only
      bytes({0x91, 0x07}),
      bytes({0x92, 0x00, 0xC4, 0x02, 'h', 'i'}),                                      // bin8
      bytes({0x92, 0x00, 0xD9, 0x01, 'z'}),                                           // str8
      bytes({0x92, 0xFF, 0xA1, 'e'}),                                                 // negative fixint code
      bytes({0x92, 0xD0, 0x80, 0xA1, 'e'}),                                           // int8 code
      bytes({0x92, 0xCD, 0x00, 0x00, 0xA1, 'e'}),                                     // uint16 code 0
      bytes({0x92, 0xD3, 0, 0, 0, 0, 0, 0, 0, 0, 0xA1, 'e'}),                         // int64 code 0
      bytes({0x92, 0xCE, 0x80, 0, 0, 0, 0xA1, 'e'}),                                  // beyond 32 bits
      bytes({0x92, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xA1, 'e'}), // below 32 bits
      bytes({0x92, 0xCF, 1, 0, 0, 0, 0, 0, 0, 0, 0xA1, 'x'}),
      bytes({0xDC, 0x00, 0x02, 0x00, 0xA1, 'a'}),        // array16
      bytes({0xDD, 0x00, 0x00, 0x00, 0x01, 0x00}),       // array32
      bytes({0x93, 0x00, 0xA1, 'v', 0xC0}),              // a third element
      bytes({0x93, 0x00, 0xA1, 'v', 0xDA}),              // a broken third element
      bytes({0x92, 0x00, 0xA1, 'v', 0xFF, 0xFF}),        // trailing bytes
      bytes({0x92, 0x00, 0xA5, 'v'}),                    // string cut short
      bytes({0x92, 0x00}),                               // value missing its bytes
      bytes({0x92, 0x00, 0xC0}),                         // nil value
      bytes({0x92, 0xC0, 0xA1, 'x'}),                    // nil code
      bytes({0x92, 0xA1, '0', 0xA1, 'x'}),               // code is a string
      bytes({0x92, 0x00, 0x05}),                         // value is a number
      bytes({0x92, 0x00, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0}), // value is a double
      bytes({0xA2, 'o', 'k'}),                           // not an array
      bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF}),             // four billion elements announced
      bytes({0xC1}),                                     // never used byte
      "",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    // No expected results are listed: the general decoder is the reference, and the quick one must
    // match it in value or exception. Each body is read as a string and as a bool, so most valid
    // answers also serve as a wrong-type case.
    EXPECT_EQ(sms_test::answer_outcome<std::string>(&decode_answer<std::string>, body),
              sms_test::answer_outcome<std::string>(&detail::decode_answer_general<std::string>, body));
    EXPECT_EQ(sms_test::answer_outcome<bool>(&decode_answer<bool>, body),
              sms_test::answer_outcome<bool>(&detail::decode_answer_general<bool>, body));
  }
  EXPECT_TRUE(detail::scan_answer(pack_response(0, big)).usual); // the usual shapes take the in-place path
  // The comparisons above would also hold if every body took the general path, so these two checks
  // pin which shape is read in place and which is passed on.
  EXPECT_FALSE(detail::scan_answer(bytes({0x93, 0x00, 0xA1, 'v', 0xC0})).usual);
}

// Every failure a caller can get carries its kind through the one mapping
// point, keeps its standard base and its text; other exceptions have no kind.
TEST(Errors, EachFailureCarriesItsKindAndKeepsItsText) {
  struct row {
    const char* name;
    std::function<void()> fail;
    std::optional<errc> kind;
    std::string text;
    std::function<bool(const std::exception_ptr&)> has_base;
  };
  // The argument serves only to carry a type, so its message is irrelevant; an object is passed
  // because these exception classes have no default constructor. The returned check rethrows and
  // catches by reference, so derived classes match as well.
  auto base = [](auto tag) {
    using Base = decltype(tag);
    return [](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const Base&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  };
  // The standard base alone does not decide the kind: std::logic_error stands behind both
  // service_error and link_closed, and timeout_error is a std::out_of_range while the plain one in
  // the last row has no kind.
  const row rows[] = {
      {"service's refusal", [] { req_result(pack_response(1, "no such stream")).as<std::string>(); },
       errc::service_error, "no such stream", base(std::logic_error(""))},
      {"refusal without text",
       [] {
         req_result(bytes({0x91, 0x01})).as<std::string>();
       },
       errc::service_error, "", base(std::logic_error(""))},
      {"body read failed", [] { req_result().as<std::string>(); }, errc::link_closed, "", base(std::logic_error(""))},
      {"link closed", [] { req_result::link_closed().as<bool>(); }, errc::link_closed, "broken promise",
       base(std::future_error(std::future_errc::broken_promise))},
      {"not an array",
       [] {
         req_result(bytes({0xA2, 'o', 'k'})).as<std::string>();
       },
       errc::bad_answer, "unpack failed: Args not match!", base(std::invalid_argument(""))},
      {"wrong value type", [] { req_result(pack_response(0, "x")).as<bool>(); }, errc::bad_answer,
       "unpack failed: Args not match!", base(std::invalid_argument(""))},
      {"time limit", [] { throw timeout_error(); }, errc::timeout, "timeout or deferred", base(std::out_of_range(""))},
      {"address", [] { throw bad_address_error(); }, errc::bad_address,
       asio::system_error(asio::error::invalid_argument).what(),
       base(asio::system_error(asio::error::invalid_argument))},
      {"frame too large", [] { throw too_large_error(10485760); }, errc::too_large,
       "request too large: a body of 10485760 bytes, the media service accepts less than 10485760",
       base(std::length_error(""))},
      {"queue full", [] { throw queue_full_error(); }, errc::queue_full, "request queue full",
       base(std::length_error(""))},
      {"subscriptions full", [] { throw queue_full_error(subscriptions_full_text); }, errc::queue_full,
       "subscription table full", base(std::length_error(""))},
      {"someone else's out_of_range", [] { throw std::out_of_range("vector"); }, std::nullopt, "",
       base(std::out_of_range(""))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Holding the exception as a pointer lets it be examined twice, by has_base and by failure_of,
    // without losing its real type.
    std::exception_ptr caught;
    try {
      r.fail();
    } catch (...) {
      caught = std::current_exception();
    }
    // Must stop the test here: if nothing was thrown the pointer is null, and rethrowing a null
    // pointer is undefined behaviour.
    ASSERT_TRUE(caught);
    EXPECT_TRUE(r.has_base(caught));
    const std::optional<failure> f = failure_of(caught);
    ASSERT_EQ(f.has_value(), r.kind.has_value());
    // An exception from elsewhere has no kind, so once failure_of has returned nothing there is no
    // code or text left to compare.
    if (!f) continue;
    EXPECT_EQ(f->code, *r.kind);
    EXPECT_EQ(f->text, r.text);
    // One side is a std::string so that the characters are compared; two C strings would be
    // compared by address.
    EXPECT_EQ(std::error_code(f->code).category().name(), std::string("sms_rpc"));
  }
  EXPECT_EQ(std::error_code(errc::timeout).message(), "timeout or deferred");
  EXPECT_NE(std::error_code(errc::timeout), std::error_code(errc::link_closed));
}
