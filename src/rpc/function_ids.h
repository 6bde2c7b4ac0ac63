#pragma once
// Function ids by name, each digest computed once: callers name the same few
// functions over and over.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace sms_rpc {

// Not thread-safe: its owner guards it (the client's write mutex).
class function_id_cache {
public:
  std::uint32_t get(const std::string& name);
  std::size_t size() const { return ids_.size(); }

private:
  // Names come from callers: past this many the rest are computed every time.
  static constexpr std::size_t max_names = 1024;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

} // namespace sms_rpc
