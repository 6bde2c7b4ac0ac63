#pragma once
// Helpers shared by the test suites: free loopback ports, bounded waits and
// checks of what an exception says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace sms_test {

// A port that was free on 127.0.0.1 a moment ago (the kernel picks it).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls `pred` until it holds or `limit` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

template <class E, class = void> struct has_message : std::false_type {};
template <class E> struct has_message<E, std::void_t<decltype(std::string(std::declval<const E&>().message()))>>
    : std::true_type {};

// The text an exception carries: message() where its type has one (the
// what() of a Poco exception is only the name of its kind), what() otherwise.
template <class E> std::string exception_text(const E& e) {
  if constexpr (has_message<E>::value) {
    return e.message();
  } else {
    return e.what();
  }
}

} // namespace sms_test

// Expects `statement` to throw a `Type` whose text (sms_test::exception_text)
// is `text`. Anything else thrown, or nothing, is a failure of the test.
#define EXPECT_THROW_WHAT(statement, Type, text)                                                                       \
  do {                                                                                                                 \
    bool sms_threw_ = false;                                                                                           \
    try {                                                                                                              \
      statement;                                                                                                       \
    } catch (const Type& sms_caught_) {                                                                                \
      sms_threw_ = true;                                                                                               \
      EXPECT_EQ(::sms_test::exception_text(sms_caught_), std::string(text)) << #statement;                             \
    } catch (...) {                                                                                                    \
      sms_threw_ = true;                                                                                               \
      ADD_FAILURE() << #statement " threw something other than " #Type;                                                \
    }                                                                                                                  \
    if (!sms_threw_) ADD_FAILURE() << #statement " threw nothing";                                                     \
  } while (false)
