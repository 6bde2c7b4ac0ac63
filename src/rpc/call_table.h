#pragma once
// Pending calls: which request id is waited for by whom, and how the waiter
// is woken when its answer comes or the link closes.
//
// call() waits on a slot: a record reused from call to call, woken through a
// futex on its state word, so a call costs no promise, no shared state and,
// once the table has grown to the number of concurrent callers, no heap
// allocation. call_async() keeps its std::promise, which is its interface.
//
// With few calls in flight most of a call's time is the two wake-ups on its
// way back (the I/O thread's, then the caller's). A caller that waits alone
// polls its slot for a short while before it sleeps: when the answer comes
// within that time the second wake-up is saved. With many calls in flight
// the wake-ups are what costs the I/O thread most: of the sleeping callers
// whose answers came in one read it wakes one, and each woken caller wakes
// up to two more.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/req_result.h"

namespace sms_rpc {

struct call_slot {
  enum class outcome : std::uint8_t { answered, closed };
  // The futex word: waiting, sleeping (the caller is in the kernel) or ready.
  std::atomic<std::uint32_t> state{0};
  // Written by the I/O thread before `state` turns ready; read by the caller after.
  outcome result = outcome::answered;
  std::string body; // the answer; empty when the body read failed
};

struct call_ticket {
  std::uint64_t id = 0;
  call_slot* slot = nullptr;
};

// One answer of a batch handed to complete(): the views live as long as the call.
struct answer_ref {
  std::uint64_t id;
  bool failed; // the body read failed: the call gets an empty result
  std::string_view body;
};

class call_table {
public:
  // poll_before_sleep: how long a caller that waits alone polls its slot
  // before it sleeps (zero: never).
  explicit call_table(std::chrono::microseconds poll_before_sleep = std::chrono::microseconds(0));
  call_table(const call_table&) = delete;
  call_table& operator=(const call_table&) = delete;
  ~call_table();

  // Caller threads. Each registers the call under the next id before its
  // frame is queued, so an answer never comes before its entry.
  call_ticket open_slot();
  std::uint64_t open_promise(std::promise<req_result> promise);
  // Waits for the slot's result until `limit` has passed. False: the call
  // timed out, its entry is gone and the slot is back in the pool.
  bool wait(const call_ticket& t, std::chrono::milliseconds limit);
  // Gives the slot back once its result has been read.
  void release(const call_ticket& t);
  // A call that could not be queued: its entry and slot go.
  void abandon(const call_ticket& t);
  bool forget(std::uint64_t id);
  std::size_t size() const;
  // Whether `id` waits for its answer. With failed_through(): an id at or
  // below it that waits no more was failed by fail_all() (a call is neither
  // answered nor timed out before its frame is queued).
  bool contains(std::uint64_t id) const;
  std::uint64_t failed_through() const { return failed_through_.load(std::memory_order_acquire); }

  // I/O thread. Answers for ids without an entry are dropped.
  void complete(const answer_ref* answers, std::size_t n);
  void complete(std::uint64_t id, bool failed, std::string_view body) {
    const answer_ref a{id, failed, body};
    complete(&a, 1);
  }
  // Every pending call fails: waiters see outcome::closed, promises get
  // req_result::link_closed() (their callers read "broken promise").
  void fail_all();

private:
  struct entry {
    call_slot* slot = nullptr;
    std::unique_ptr<std::promise<req_result>> promise;
  };
  using map_type = std::unordered_map<std::uint64_t, entry>;
  using node_type = map_type::node_type;

  void insert_locked(std::uint64_t id, entry e);
  // Sets the outcome; a sleeping slot is woken, or added to `to_wake` when given.
  static void finish(entry& e, bool closed, bool failed, std::string_view body, std::vector<call_slot*>* to_wake);
  void pass_on_wakes();

  const std::chrono::microseconds poll_;
  std::atomic<int> waiting_{0};                  // callers inside wait()
  std::atomic<std::uint64_t> failed_through_{0}; // the last id issued when fail_all() last ran

  mutable std::mutex mutex_; // guards everything below but taken_
  std::uint64_t last_id_ = 0;
  map_type pending_;
  // Nodes of answered entries, kept for later entries instead of being freed.
  std::vector<node_type> spare_nodes_;
  std::vector<std::unique_ptr<call_slot>> slots_; // every slot ever made
  std::vector<call_slot*> free_slots_;

  // I/O thread only: entries taken out by complete(), finished outside the
  // lock and handed back to spare_nodes_ at the next complete(); the sleeping
  // callers among them.
  std::vector<node_type> taken_;
  std::vector<std::size_t> taken_answer_;
  std::vector<call_slot*> to_wake_;

  // Sleeping callers whose answers are in, waiting to be woken by a woken caller.
  std::mutex wake_mutex_; // guards wake_queue_
  std::vector<call_slot*> wake_queue_;
  std::atomic<std::size_t> queued_wakes_{0};
};

} // namespace sms_rpc
