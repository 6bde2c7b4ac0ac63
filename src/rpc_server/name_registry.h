#pragma once
// Function ids mapped back to the names they were derived from, for the
// names a user of the server registers (the emulator its methods, a test
// what it calls). Thread-safe.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sms_rpc {

class name_registry {
public:
  void add(const std::string& name);
  void add(std::initializer_list<std::string> names);
  void add(const std::vector<std::string>& names);
  // The registered name of an id, or empty.
  std::string name_of(std::uint32_t function_id) const;

private:
  mutable std::mutex mutex_; // guards names_
  std::unordered_map<std::uint32_t, std::string> names_;
};

} // namespace sms_rpc
