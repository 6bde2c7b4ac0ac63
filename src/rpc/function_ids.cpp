/*
 * Serves repeated names from a map; a new name goes through function_id and is stored while there
 * is room.
 */
#include "rpc/function_ids.h"

#include "rpc/frame.h"

namespace sms_rpc {

std::uint32_t function_id_cache::get(const std::string& name) {
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  const std::uint32_t id = function_id(name);
  if (ids_.size() < max_names) ids_.emplace(name, id);
  return id;
}

} // namespace sms_rpc
