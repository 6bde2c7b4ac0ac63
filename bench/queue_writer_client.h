#pragma once
// A baseline for the benchmark: the queue-writer client, a plain shared-
// connection design built small on asio. One I/O thread; a queue of frames
// written one frame per write (header and body as two buffers);
// reads of exactly one header, then exactly its body; a promise and a shared
// pointer per call, the MD5 of the name per call, a packed body of its own
// per call and a copy of every answer body. Only what a call needs: no
// reconnection, heartbeat or subscriptions.
#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rpc/codec.h"
#include "rpc/frame.h"
#include "rpc/req_result.h"

namespace bench {

class queue_writer_client {
public:
  explicit queue_writer_client(std::uint16_t port) : socket_(io_), work_(asio::make_work_guard(io_)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    read_header();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~queue_writer_client() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    });
    work_.reset();
    thread_.join();
  }

  std::string call(const std::string& name, const std::string& arg) {
    auto promise = std::make_shared<std::promise<sms_rpc::req_result>>();
    auto future = promise->get_future();
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(calls_mutex_);
      id = ++last_id_;
      calls_.emplace(id, std::move(promise));
    }
    frame f{id, sms_rpc::pack_args(arg), sms_rpc::function_id(name)};
    bool kick;
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      queue_.push_back(std::move(f));
      kick = queue_.size() == 1;
    }
    if (kick) asio::post(io_, [this] { write_front(); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      throw std::out_of_range("timeout or deferred");
    // the unpacking decoder of that design, not the in-place one
    return sms_rpc::detail::decode_answer_general<std::string>(future.get().body());
  }

private:
  struct frame {
    std::uint64_t id;
    sms_rpc::owned_body body;
    std::uint32_t function_id;
  };

  void write_front() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (queue_.empty()) return;
    const frame& f = queue_.front();
    sms_rpc::frame_header h;
    h.body_length = static_cast<std::uint32_t>(f.body.size);
    h.request_id = f.id;
    h.function_id = f.function_id;
    sms_rpc::encode_header(h, write_header_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(write_header_),
                                                    asio::buffer(f.body.data.get(), f.body.size)};
    asio::async_write(socket_, buffers, [this](const asio::error_code& ec, std::size_t) {
      if (ec) return;
      bool more;
      {
        std::lock_guard<std::mutex> done(write_mutex_);
        queue_.pop_front();
        more = !queue_.empty();
      }
      if (more) write_front();
    });
  }

  void read_header() {
    asio::async_read(socket_, asio::buffer(read_header_), [this](const asio::error_code& ec, std::size_t) {
      if (ec) return;
      const auto h = sms_rpc::decode_header(read_header_);
      if (!sms_rpc::body_length_acceptable(h.body_length)) return;
      if (body_.size() < h.body_length) body_.resize(h.body_length);
      asio::async_read(socket_, asio::buffer(body_.data(), h.body_length),
                       [this, id = h.request_id, len = h.body_length](const asio::error_code& e, std::size_t) {
                         if (e) return;
                         complete(id, std::string(body_.data(), len));
                         read_header();
                       });
    });
  }

  void complete(std::uint64_t id, std::string body) {
    std::lock_guard<std::mutex> lock(calls_mutex_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    it->second->set_value(sms_rpc::req_result(std::move(body)));
    calls_.erase(it);
  }

  asio::io_context io_{1};
  asio::ip::tcp::socket socket_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex write_mutex_;
  std::deque<frame> queue_;
  std::uint8_t write_header_[sms_rpc::frame_header_size] = {};
  std::uint8_t read_header_[sms_rpc::frame_header_size] = {};
  std::vector<char> body_ = std::vector<char>(sms_rpc::initial_body_capacity);
  std::mutex calls_mutex_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<std::promise<sms_rpc::req_result>>> calls_;
};

} // namespace bench
