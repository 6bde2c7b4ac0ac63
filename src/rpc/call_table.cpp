#include "rpc/call_table.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace sms_rpc {
namespace {

constexpr std::uint32_t slot_waiting = 0;
constexpr std::uint32_t slot_sleeping = 1;
constexpr std::uint32_t slot_ready = 2;
constexpr std::uint32_t slot_offered = 3;

// A body this large is not kept in a slot between calls.
constexpr std::size_t max_kept_body = 1 << 20;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is the atomic itself");

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while the word holds `expected`, for at most `limit`; returns on a
// wake-up, a change, a signal or the time limit alike.
void futex_wait(std::atomic<std::uint32_t>& a, std::uint32_t expected, std::chrono::nanoseconds limit) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(limit.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(limit.count() % 1000000000);
  ::syscall(SYS_futex, futex_word(a), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& a) {
  ::syscall(SYS_futex, futex_word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

call_table::~call_table() { fail_all(); }

void call_table::insert_locked(std::uint64_t id, entry e) {
  if (spare_nodes_.empty()) {
    pending_.emplace(id, std::move(e));
    return;
  }
  node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = id;
  node.mapped() = std::move(e);
  pending_.insert(std::move(node));
}

call_ticket call_table::open_slot() {
  std::lock_guard<std::mutex> lock(mutex_);
  call_slot* slot;
  if (free_slots_.empty()) {
    slots_.push_back(std::make_unique<call_slot>());
    slot = slots_.back().get();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  slot->state.store(slot_waiting, std::memory_order_relaxed);
  slot->leads = false;
  slot->result = call_slot::outcome::answered;
  slot->body.clear();
  const std::uint64_t id = ++last_id_;
  try {
    insert_locked(id, entry{slot, nullptr});
  } catch (...) {
    free_slots_.push_back(slot);
    throw;
  }
  return {id, slot};
}

std::uint64_t call_table::open_promise(std::promise<req_result> promise) {
  auto p = std::make_unique<std::promise<req_result>>(std::move(promise));
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = ++last_id_;
  insert_locked(id, entry{nullptr, std::move(p)});
  return id;
}

bool call_table::ready(const call_slot& s) { return s.state.load(std::memory_order_acquire) == slot_ready; }

call_table::woken call_table::sleep(call_slot& s, std::chrono::steady_clock::time_point deadline) {
  // Taken back from offered: an offer is answered by the caller's next step.
  std::uint32_t seen = s.state.load(std::memory_order_acquire);
  for (;;) {
    if (seen == slot_ready) {
      pass_on_wakes();
      return woken::ready;
    }
    if (seen == slot_offered) {
      if (s.state.compare_exchange_strong(seen, slot_waiting, std::memory_order_acq_rel)) return woken::offered;
      continue;
    }
    if (seen == slot_waiting && !s.state.compare_exchange_strong(seen, slot_sleeping, std::memory_order_acq_rel))
      continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      seen = slot_sleeping;
      if (s.state.compare_exchange_strong(seen, slot_waiting, std::memory_order_acq_rel)) return woken::timed_out;
      continue;
    }
    futex_wait(s.state, slot_sleeping, left);
    seen = s.state.load(std::memory_order_acquire);
  }
}

bool call_table::offer(call_slot& s) {
  std::uint32_t seen = s.state.load(std::memory_order_acquire);
  while (seen != slot_ready && seen != slot_offered) {
    if (s.state.compare_exchange_weak(seen, slot_offered, std::memory_order_acq_rel)) return seen == slot_sleeping;
  }
  return false;
}

void call_table::wake(call_slot& s) { futex_wake(s.state); }

bool call_table::give_up(const call_ticket& t) {
  if (forget(t.id)) {
    release(t);
    return false;
  }
  // The reader took the entry just as the time ran out: its result is being
  // written. Should that never finish, the slot is left out of the pool.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const woken w = sleep(*t.slot, until);
    if (w == woken::ready) return true;
    if (w == woken::timed_out) return false;
  }
}

// Caller threads: a woken caller wakes up to two more of those whose answers
// came in the same read, so the wake-ups of a batch spread over the callers'
// cores instead of queueing on the reader's.
void call_table::pass_on_wakes() {
  if (queued_wakes_.load(std::memory_order_acquire) == 0) return;
  call_slot* next[2];
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    while (n < 2 && !wake_queue_.empty()) {
      next[n++] = wake_queue_.back();
      wake_queue_.pop_back();
    }
    queued_wakes_.store(wake_queue_.size(), std::memory_order_release);
  }
  // A slot woken late, or already back in use, only sees a spurious wake-up.
  for (std::size_t i = 0; i < n; ++i) futex_wake(next[i]->state);
}

void call_table::release(const call_ticket& t) {
  // Freed outside the lock; a huge answer is not kept for the next call.
  std::string gone;
  if (t.slot->body.capacity() > max_kept_body) gone.swap(t.slot->body);
  std::lock_guard<std::mutex> lock(mutex_);
  free_slots_.push_back(t.slot);
}

void call_table::abandon(const call_ticket& t) {
  forget(t.id);
  release(t);
}

bool call_table::forget(std::uint64_t id) {
  node_type gone; // destroyed after the lock is released when it cannot be kept
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  node_type node = pending_.extract(it);
  node.mapped() = entry{};
  try {
    spare_nodes_.push_back(std::move(node));
  } catch (...) {
    gone = std::move(node);
  }
  return true;
}

bool call_table::contains(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.count(id) != 0;
}

std::size_t call_table::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// `a` is the answer, null when the link closed.
void call_table::finish(entry& e, bool closed, const answer_ref* a, std::vector<call_slot*>* to_wake) {
  const bool failed = a && a->failed;
  if (e.slot) {
    call_slot& s = *e.slot;
    if (closed) {
      s.result = call_slot::outcome::closed;
    } else {
      s.result = call_slot::outcome::answered;
      try {
        if (!failed && a->owner) {
          s.body.swap(*a->owner); // the reader keeps the slot's old buffer for its next large body
        } else if (!failed) {
          s.body.assign(a->body.data(), a->body.size());
        }
      } catch (const std::bad_alloc&) {
        // without memory for the copy the call fails like a failed body read
        s.body.clear();
      }
    }
    if (s.state.exchange(slot_ready, std::memory_order_acq_rel) == slot_sleeping) {
      if (to_wake) {
        try {
          to_wake->push_back(&s);
          return;
        } catch (const std::bad_alloc&) {
          // no room to queue the wake-up: it is done now (the slot is ready
          // already, so a second finish would not see it sleeping)
        }
      }
      futex_wake(s.state);
    }
    return;
  }
  if (!e.promise) return;
  req_result r;
  if (closed) {
    r = req_result::link_closed();
  } else if (!failed) {
    try {
      r = a->owner ? req_result(std::move(*a->owner)) : req_result(std::string(a->body));
    } catch (const std::bad_alloc&) {
    }
  }
  e.promise->set_value(std::move(r));
  e.promise.reset();
}

void call_table::complete(const answer_ref* answers, std::size_t n) {
  // One reader at a time, but a reader of a closed link may still be
  // finishing while the next link's reader starts: the scratch is theirs in turn.
  std::lock_guard<std::mutex> one_reader(complete_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& node : taken_) {
      node.mapped() = entry{};
      spare_nodes_.push_back(std::move(node));
    }
    taken_.clear();
    taken_answer_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto it = pending_.find(answers[i].id);
      if (it == pending_.end()) continue; // answered, timed out, closed, or never issued
      taken_.push_back(pending_.extract(it));
      taken_answer_.push_back(i);
    }
  }
  // The copies and wake-ups happen without the lock.
  to_wake_.clear();
  for (std::size_t k = 0; k < taken_.size(); ++k) {
    const answer_ref& a = answers[taken_answer_[k]];
    finish(taken_[k].mapped(), false, &a, &to_wake_);
  }
  if (to_wake_.empty()) return;
  // The reader (a caller itself, or the I/O thread) wakes two callers; the
  // rest are woken by the woken.
  call_slot* first = to_wake_.back();
  to_wake_.pop_back();
  if (!to_wake_.empty()) {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    try {
      wake_queue_.insert(wake_queue_.end(), to_wake_.begin(), to_wake_.end());
    } catch (const std::bad_alloc&) {
      for (call_slot* s : to_wake_) futex_wake(s->state);
    }
    queued_wakes_.store(wake_queue_.size(), std::memory_order_release);
  }
  futex_wake(first->state);
}

void call_table::fail_all() {
  std::vector<node_type> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_through_.store(last_id_, std::memory_order_release);
    closing.reserve(pending_.size());
    while (!pending_.empty()) closing.push_back(pending_.extract(pending_.begin()));
  }
  for (auto& node : closing) finish(node.mapped(), true, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& node : closing) {
    node.mapped() = entry{};
    spare_nodes_.push_back(std::move(node));
  }
}

} // namespace sms_rpc
