// The pure frame codec: digests, function ids, headers and bodies.
#include <gtest/gtest.h>

#include <string>

#include "rpc/codec.h"
#include "rpc/frame.h"
#include "rpc/md5.h"
#include "rpc/req_result.h"
#include "test_support.h"

using namespace sms_rpc;

namespace {

std::string hex(const md5_digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

} // namespace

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

TEST(FunctionId, NamesAndNulTruncation) {
  EXPECT_EQ(function_id("hello"), 0x5D41402Au);
  EXPECT_EQ(function_id("media_event"), 0x6CD11135u);
  EXPECT_EQ(function_id(std::string_view("hello\0world", 11)), 0x5D41402Au);
  EXPECT_EQ(function_id(""), 0xD41D8CD9u);
}

TEST(FrameHeader, HelloCallFrameBytes) {
  frame_header h;
  h.kind = 0;
  h.body_length = 1;
  h.request_id = 1;
  h.function_id = function_id("hello");
  std::uint8_t out[frame_header_size];
  encode_header(h, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), frame_header_size),
            bytes({0x27, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x40, 0x41, 0x5D}));
  auto back = decode_header(out);
  EXPECT_EQ(back.kind, 0);
  EXPECT_EQ(back.body_length, 1u);
  EXPECT_EQ(back.request_id, 1u);
  EXPECT_EQ(back.function_id, 0x5D41402Au);
}

TEST(FrameHeader, DecodesLittleEndianWideValues) {
  const std::string raw = bytes({0, 1, 0xAA, 0xBB, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45,
                                 0x23, 0x01, 0x04, 0x03, 0x02, 0x01});
  auto h = decode_header(reinterpret_cast<const std::uint8_t*>(raw.data()));
  EXPECT_EQ(h.magic, 0); // not examined by the reader
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(h.body_length, 0x12345678u);
  EXPECT_EQ(h.request_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(h.function_id, 0x01020304u);
}

TEST(FrameHeader, BodyLengthLimits) {
  EXPECT_FALSE(body_length_acceptable(0));
  EXPECT_TRUE(body_length_acceptable(1));
  EXPECT_TRUE(body_length_acceptable(max_body_size - 1));
  EXPECT_FALSE(body_length_acceptable(max_body_size));
  EXPECT_FALSE(body_length_acceptable(0xFFFFFFFFu));
}

TEST(Codec, RequestAndSubscriptionBodies) {
  EXPECT_EQ(std::string(pack_args().view()), bytes({0x90}));
  EXPECT_EQ(std::string(pack_args(std::string("ab")).view()), bytes({0x91, 0xA2, 'a', 'b'}));
  EXPECT_EQ(std::string(pack_subscription("media_event", "").view()),
            bytes({0x92, 0xAB, 'm', 'e', 'd', 'i', 'a', '_', 'e', 'v', 'e', 'n', 't', 0xA0}));
  // array 16 header beyond fifteen arguments
  auto many = pack_args(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  EXPECT_EQ(std::uint8_t(many.view()[0]), 0xDC);
}

TEST(Codec, PublishedMessages) {
  auto m = decode_published(pack_published(0, "media_event", std::string("a\0b", 3)));
  EXPECT_EQ(m.key, "media_event");
  EXPECT_EQ(m.payload, std::string_view("a\0b", 3));
  auto empty = decode_published(bytes({0x90}));
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.key, "");
  EXPECT_THROW(decode_published(bytes({0xA1, 'x'})), std::invalid_argument); // a string, not an array
  EXPECT_THROW(decode_published(bytes({0x93, 0xA1, 'x', 0xA1, 'k', 0xA1, 'p'})), std::invalid_argument);
}

TEST(Codec, HostileHeadersDoNotAllocateWildly) {
  // array32 announcing four billion elements in five bytes
  EXPECT_THROW(decode_published(bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})), std::invalid_argument);
  EXPECT_THROW(req_result(bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF})).as<std::string>(), std::invalid_argument);
}

// How a response body turns into a value or an exception.
TEST(ReqResult, AsTable) {
  enum class outcome { value, logic, invalid };
  struct row {
    const char* name;
    std::string body;
    outcome expect;
    std::string text; // value or logic_error message
  };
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
      EXPECT_THROW_WHAT(result.as<std::string>(), std::invalid_argument, "unpack failed: Args not match!");
      break;
    }
  }
}

TEST(ReqResult, BooleanResults) {
  EXPECT_TRUE(req_result(pack_response_bool(0, true)).as<bool>());
  EXPECT_FALSE(req_result(bytes({0x91, 0x00})).as<bool>());
  EXPECT_THROW(req_result(pack_response(0, "true")).as<bool>(), std::invalid_argument);
}
