#pragma once
// Pending calls: which request id is waited for by whom, and how the waiter
// is woken when its answer comes or the link closes.
//
// call() waits on a slot: a record reused from call to call, woken through a
// futex on its state word, so a call costs no promise, no shared state and,
// once the table has grown to the number of concurrent callers, no heap
// allocation. call_async() keeps its std::promise, which is its interface.
//
// A waiting caller either reads the link itself (rpc_client's read side) or
// sleeps on its slot: one futex wait, ended by its answer or by an offer to
// take the reading over. Of the sleeping callers whose answers came in one
// read the reader wakes two, and each woken caller wakes up to two more, so
// no single thread pays every wake-up.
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
  // The futex word: waiting, sleeping (the caller is in the kernel), offered
  // (woken to take the reading over) or ready.
  std::atomic<std::uint32_t> state{0};
  // The caller now holds the link's read side (set by the one who handed it
  // over, under the client's read mutex).
  bool leads = false;
  // Written by the reader before `state` turns ready; read by the caller after.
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
  // When set, body is all of this string, which the call takes by a swap
  // instead of a copy (a large body read on its own, frame_view::body_owner).
  std::string* owner = nullptr;
};

class call_table {
public:
  enum class woken { ready, offered, timed_out };

  call_table() = default;
  call_table(const call_table&) = delete;
  call_table& operator=(const call_table&) = delete;
  ~call_table();

  // Caller threads. Each registers the call under the next id before its
  // frame is queued, so an answer never comes before its entry.
  call_ticket open_slot();
  std::uint64_t open_promise(std::promise<req_result> promise);
  static bool ready(const call_slot& s);
  // Sleeps until the slot is ready, offered or the deadline has passed. A
  // caller woken ready wakes others whose answers came with its own.
  woken sleep(call_slot& s, std::chrono::steady_clock::time_point deadline);
  // Marks a slot offered unless it is ready; true when its caller sleeps
  // and must be woken (wake()).
  static bool offer(call_slot& s);
  static void wake(call_slot& s);
  // The call's time is up: false when its entry is gone (the slot is back
  // in the pool); true when its answer was being handed over just then and
  // has arrived after all.
  bool give_up(const call_ticket& t);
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

  // The holder of the link's read side. Answers for ids without an entry are dropped.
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
  static void finish(entry& e, bool closed, const answer_ref* a, std::vector<call_slot*>* to_wake);
  void pass_on_wakes();

  std::atomic<std::uint64_t> failed_through_{0}; // the last id issued when fail_all() last ran

  mutable std::mutex mutex_; // guards everything below but taken_
  std::uint64_t last_id_ = 0;
  map_type pending_;
  // Nodes of answered entries, kept for later entries instead of being freed.
  std::vector<node_type> spare_nodes_;
  std::vector<std::unique_ptr<call_slot>> slots_; // every slot ever made
  std::vector<call_slot*> free_slots_;

  // complete()'s scratch, guarded by complete_mutex_: entries taken out,
  // finished outside mutex_ and handed back to spare_nodes_ at the next
  // complete(); the sleeping callers among them.
  std::mutex complete_mutex_;
  std::vector<node_type> taken_;
  std::vector<std::size_t> taken_answer_;
  std::vector<call_slot*> to_wake_;

  // Sleeping callers whose answers are in, waiting to be woken by a woken caller.
  std::mutex wake_mutex_; // guards wake_queue_
  std::vector<call_slot*> wake_queue_;
  std::atomic<std::size_t> queued_wakes_{0};
};

} // namespace sms_rpc
