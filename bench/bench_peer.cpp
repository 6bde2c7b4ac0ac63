// A fast answering peer for the benchmark, in its own process: it answers
// every call frame with [0, <first argument>] at once. It reads with a large
// buffer and writes all answers produced by one read in one write, so that it
// is not the bottleneck of the measurement.
#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "rpc/codec.h"
#include "rpc/frame.h"

using asio::ip::tcp;
using namespace sms_rpc;

namespace {

class session : public std::enable_shared_from_this<session> {
public:
  explicit session(tcp::socket s) : socket_(std::move(s)) { socket_.set_option(tcp::no_delay(true)); }
  void start() { read(); }

private:
  void read() {
    if (in_.size() - used_ < 65536) in_.resize(used_ + 65536);
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(in_.data() + used_, in_.size() - used_),
                            [this, self](const asio::error_code& ec, std::size_t n) {
                              if (ec) return;
                              used_ += n;
                              parse();
                              read();
                            });
  }

  void parse() {
    std::size_t pos = 0;
    while (used_ - pos >= frame_header_size) {
      auto h = decode_header(reinterpret_cast<const std::uint8_t*>(in_.data() + pos));
      if (h.body_length >= max_body_size) {
        socket_.close();
        return;
      }
      if (used_ - pos < frame_header_size + h.body_length) break;
      std::string_view body(in_.data() + pos + frame_header_size, h.body_length);
      pos += frame_header_size + h.body_length;
      if (h.kind != 0 || h.request_id == 0) continue; // heartbeats, subscriptions
      std::string arg;
      try {
        auto args = decode_string_args(body);
        if (!args.empty()) arg = std::move(args[0]);
      } catch (const std::exception&) {
      }
      std::string answer = pack_response(0, arg);
      frame_header out;
      out.kind = 0;
      out.body_length = static_cast<std::uint32_t>(answer.size());
      out.request_id = h.request_id;
      out.function_id = h.function_id;
      std::uint8_t raw[frame_header_size];
      encode_header(out, raw);
      pending_.append(reinterpret_cast<char*>(raw), frame_header_size);
      pending_.append(answer);
    }
    std::memmove(in_.data(), in_.data() + pos, used_ - pos);
    used_ -= pos;
    flush();
  }

  void flush() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    sending_.swap(pending_);
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(sending_), [this, self](const asio::error_code& ec, std::size_t) {
      writing_ = false;
      sending_.clear();
      if (!ec) flush();
    });
  }

  tcp::socket socket_;
  std::vector<char> in_;
  std::size_t used_ = 0;
  std::string pending_, sending_;
  bool writing_ = false;
};

void accept(asio::io_context& io, tcp::acceptor& acceptor) {
  // Each connection on its own strand: its handlers never overlap, while
  // several connections are served on several threads.
  acceptor.async_accept(asio::make_strand(io), [&io, &acceptor](const asio::error_code& ec, tcp::socket s) {
    if (!ec) std::make_shared<session>(std::move(s))->start();
    accept(io, acceptor);
  });
}

} // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) { io.stop(); });
  accept(io, acceptor);
  std::printf("bench-peer listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
