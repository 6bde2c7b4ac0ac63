#pragma once
// Whether the broker deals $share/... subscriptions, learnt at subscribe
// time: a SUBACK refusal of a shared filter, a DISCONNECT with reason 0x9E,
// the session closed twice in a row with a shared SUBSCRIBE unanswered, or
// a probe published to this host's own group filter that never comes back.
// Once refused, it stays refused for the process: the host then subscribes
// no shared filter again (a plain subscription of the group's topics would
// run every request on every member). Any thread; every member is guarded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kavix_host {

class ShareSupport {
public:
  static constexpr const char* problem = "share groups not supported by the broker";
  // How long a probe may take to come back before the broker is taken as
  // one that accepts shared filters and delivers nothing on them.
  static constexpr std::chrono::seconds probeLimit{4};

  static bool isShared(const std::string& filter) { return filter.rfind("$share/", 0) == 0; }
  // A SUBACK code of a shared filter that says the broker will not share:
  // 0x80 (3.1.1 failure, MQTT 5 unspecified), 0x8F (filter invalid), 0x9E.
  static bool refusal(int code) { return code == 0x80 || code == 0x8F || code == 0x9E; }
  // The DISCONNECT reason "Shared Subscriptions not supported".
  static bool refusalReason(int reason) { return reason == 0x9E; }

  // True for the call that first marks the broker as refusing (the caller
  // warns, counts and withdraws the shared filters); false after.
  bool refuse(const std::string& how);
  bool refused() const;
  bool confirmed() const; // a probe came back: shared filters work here
  std::string how() const;

  // A shared SUBSCRIBE left / was answered (success or refusal).
  void subscribeSent();
  void subscribeAnswered();
  // The connection was lost: true when this marks the broker as refusing
  // (the second loss in a row with a shared SUBSCRIBE unanswered).
  bool lost();

  // The probe: sent after its SUBACK, back when it arrives.
  void probeSent();
  void probeArrived();
  // Waits until the probe sent last has come back, the limit is over, or
  // stop(). True when it is over with the probe not back: the broker
  // accepts shared filters and delivers nothing.
  bool awaitProbe();
  void stop();

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool refused_ = false;
  bool confirmed_ = false;
  bool stopping_ = false;
  bool pending_ = false; // a shared SUBSCRIBE without its SUBACK
  int closedAtSubscribe_ = 0;
  bool probing_ = false;
  std::chrono::steady_clock::time_point probeDeadline_{};
  std::string how_;
};

} // namespace kavix_host
