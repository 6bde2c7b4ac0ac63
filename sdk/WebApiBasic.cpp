// Host SDK: the HTTP API registry.
#include <algorithm>

#include "KavixCommon.h"

namespace kvx {

void WebApiBasic::apiRegist(std::string path, HttpApiHandler handler) {
  auto fresh = std::make_shared<const HttpApiHandler>(std::move(handler));
  std::shared_ptr<const HttpApiHandler> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handlers_.find(path);
    if (it == handlers_.end()) {
      order_.push_back(path);
      handlers_.emplace(std::move(path), std::move(fresh));
      return;
    }
    previous.swap(it->second);
    it->second = std::move(fresh);
  }
  // the replaced handler ends outside the lock (or with the last call running it)
}

WebApiBasic::Route WebApiBasic::find(const std::string& path) const {
  Route route;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handlers_.find(path);
  if (it != handlers_.end()) {
    route.handler_ = it->second;
    route.generation_ = generation_;
  }
  return route;
}

bool WebApiBasic::call(const Route& route, Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response,
                       const std::unordered_map<std::string, std::string>& headers, Poco::JSON::Object& extra,
                       const Poco::JSON::Object& params) {
  std::shared_ptr<const HttpApiHandler> handler;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A clear() since find() withdrew it, even while clear() still holds it.
    if (route.generation_ != generation_) return false;
    handler = route.handler_.lock();
    if (!handler) return false;
    running_.push_back(self);
  }
  // Leaves the running list on every exit, the handler's exceptions included.
  struct Leave {
    WebApiBasic& registry;
    std::thread::id self;
    ~Leave() {
      std::lock_guard<std::mutex> lock(registry.mutex_);
      auto it = std::find(registry.running_.begin(), registry.running_.end(), self);
      if (it != registry.running_.end()) registry.running_.erase(it);
      registry.idle_.notify_all();
    }
  } leave{*this, self};
  (*handler)(request, response, headers, extra, params);
  return true;
}

bool WebApiBasic::dispatch(const std::string& path, Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response,
                           const std::unordered_map<std::string, std::string>& headers, Poco::JSON::Object& extra,
                           const Poco::JSON::Object& params) {
  return call(find(path), request, response, headers, extra, params);
}

bool WebApiBasic::has(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_.count(path) != 0;
}

std::vector<std::string> WebApiBasic::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

bool WebApiBasic::clear() {
  std::unordered_map<std::string, std::shared_ptr<const HttpApiHandler>> withdrawn;
  std::unique_lock<std::mutex> lock(mutex_);
  withdrawn.swap(handlers_);
  order_.clear();
  ++generation_; // routes found before now no longer call
  // A handler that clears its own registry must not wait for itself.
  const std::thread::id self = std::this_thread::get_id();
  bool idle = idle_.wait_for(lock, clearWaitLimit, [&] {
    return std::all_of(running_.begin(), running_.end(), [&](std::thread::id id) { return id == self; });
  });
  lock.unlock();
  return idle; // the withdrawn handlers end here, outside the lock
}

} // namespace kvx
