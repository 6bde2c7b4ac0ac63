// The bounded hand-off of pushed messages, the late-task guard and the refusal thread.
#include "plugin/PushHandOff.h"

#include <pthread.h>

#include <system_error>

#include "plugin/Envelope.h"

namespace kvx {

namespace {
// The hand-off whose task this thread is running, if any: a plugin released
// from inside its own callback must not wait for itself. A thread key, not
// thread_local: the library has no TLS segment of its own, so no loader has
// to allocate a block per thread for it (and GCC 12's leak checker, which
// misreads such a block when malloc places it 16 bytes into a page, scans
// a wild range at exit).
class RunningHere {
public:
  RunningHere() { ok_ = ::pthread_key_create(&key_, nullptr) == 0; }
  ~RunningHere() {
    if (ok_) ::pthread_key_delete(key_);
  }
  const PushHandOff* get() const {
    return ok_ ? static_cast<const PushHandOff*>(::pthread_getspecific(key_)) : nullptr;
  }
  void set(const PushHandOff* handOff) {
    if (ok_) ::pthread_setspecific(key_, handOff);
  }

private:
  pthread_key_t key_{};
  bool ok_ = false;
};
RunningHere runningHere;
} // namespace

PushHandOff::PushHandOff(std::function<void(const std::string&)> deliver) : deliver_(std::move(deliver)) {}

PushHandOff::~PushHandOff() {
  // The refusal thread holds this object: it is done, or this is its last step.
  if (!refusalThread_.joinable()) return;
  if (refusalThread_.get_id() == std::this_thread::get_id()) {
    refusalThread_.detach();
  } else {
    refusalThread_.join();
  }
}

std::shared_ptr<void> PushHandOff::reserve(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || heldMessages_ >= maxPushedMessages) return nullptr;
    if (bytes > maxPushedBytes || heldBytes_ > maxPushedBytes - bytes) return nullptr;
    ++heldMessages_;
    heldBytes_ += bytes;
  }
  std::shared_ptr<PushHandOff> self = shared_from_this();
  try {
    // Points at the hand-off only to be non-null; the deleter gives the room back.
    return std::shared_ptr<void>(static_cast<void*>(this), [self, bytes](void*) { self->release(bytes); });
  } catch (...) {
    release(bytes);
    throw;
  }
}

void PushHandOff::release(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  --heldMessages_;
  heldBytes_ -= bytes;
}

bool PushHandOff::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++inside_;
  runningHere.set(this);
  return true;
}

void PushHandOff::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
    runningHere.set(nullptr);
  }
  changed_.notify_all();
}

void PushHandOff::refuse() {
  bool startThread = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || refusals_ >= maxPendingRefusals) return;
    ++refusals_;
    startThread = !refusalThread_.joinable();
    if (startThread) {
      try {
        refusalThread_ = std::thread([self = shared_from_this()] { self->runRefusals(); });
      } catch (const std::system_error&) {
        --refusals_; // no thread to deliver it: dropped, the caller is not held up
        return;
      }
    }
  }
  if (!startThread) changed_.notify_all();
}

void PushHandOff::runRefusals() {
  const std::string text = errorEnvelope(-1, pushRefusalText);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || refusals_ > 0; });
    if (closed_) return; // what is still waiting is dropped with the object
    --refusals_;
    lock.unlock();
    try {
      deliver_(text);
    } catch (...) {
      // a failing host callback must not end the thread with refusals waiting
    }
    lock.lock();
  }
}

bool PushHandOff::close(std::chrono::milliseconds limit) {
  std::thread refusals;
  bool idle = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    const std::size_t mine = runningHere.get() == this ? 1 : 0;
    idle = changed_.wait_for(lock, limit, [&] { return inside_ <= mine; });
    if (refusalThread_.joinable() && refusalThread_.get_id() != std::this_thread::get_id()) {
      refusals.swap(refusalThread_);
    }
  }
  if (refusals.joinable()) refusals.join(); // it ends at its next look at closed_
  return idle;
}

std::size_t PushHandOff::heldMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldMessages_;
}

} // namespace kvx
