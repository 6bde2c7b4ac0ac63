// What the broker has shown about shared subscriptions.
#include "mqtt/share_support.h"

namespace kavix_host {

bool ShareSupport::refuse(const std::string& how) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_ || confirmed_) return false;
    refused_ = true;
    how_ = how;
  }
  changed_.notify_all();
  return true;
}

bool ShareSupport::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

bool ShareSupport::confirmed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return confirmed_;
}

std::string ShareSupport::how() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return how_;
}

void ShareSupport::subscribeSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
}

void ShareSupport::subscribeAnswered() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = false;
  closedAtSubscribe_ = 0;
}

bool ShareSupport::lost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probing_ = false; // a probe of a lost connection proves nothing
    if (!pending_) return false;
    pending_ = false;
    // Twice: a broker that goes away just once, with a SUBSCRIBE on the way, does not count.
    if (++closedAtSubscribe_ < 2 || refused_ || confirmed_) return false;
    refused_ = true;
    how_ = "the session closed at the SUBSCRIBE";
  }
  changed_.notify_all();
  return true;
}

void ShareSupport::probeSent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_ || confirmed_) return;
    probing_ = true;
    probeDeadline_ = std::chrono::steady_clock::now() + probeLimit;
  }
  changed_.notify_all();
}

void ShareSupport::probeArrived() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probing_ = false;
    if (!refused_) confirmed_ = true;
  }
  changed_.notify_all();
}

bool ShareSupport::awaitProbe() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_ || refused_ || confirmed_) return false;
    if (!probing_) {
      // nothing sent yet (or the connection went): wait for the next probe
      changed_.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    if (std::chrono::steady_clock::now() >= probeDeadline_) {
      probing_ = false;
      refused_ = true;
      how_ = "a probe to the group was never delivered";
      return true;
    }
    changed_.wait_until(lock, probeDeadline_);
  }
}

void ShareSupport::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

} // namespace kavix_host
