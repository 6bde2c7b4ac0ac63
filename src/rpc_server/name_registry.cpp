/*
 * Derives each name's id with function_id and keeps the pair in a mutex-guarded map, so a lookup
 * needs only the id; a later name with the same id replaces the earlier one.
 */
#include "rpc_server/name_registry.h"

#include "rpc/frame.h"

namespace sms_rpc {

void name_registry::add(const std::string& name) {
  const std::uint32_t id = function_id(name);
  std::lock_guard<std::mutex> lock(mutex_);
  names_[id] = name;
}

void name_registry::add(std::initializer_list<std::string> names) {
  for (const auto& n : names) add(n);
}

void name_registry::add(const std::vector<std::string>& names) {
  for (const auto& n : names) add(n);
}

std::string name_registry::name_of(std::uint32_t function_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = names_.find(function_id);
  return it == names_.end() ? std::string() : it->second;
}

} // namespace sms_rpc
