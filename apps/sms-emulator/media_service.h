#pragma once
// The emulated media service: in-memory configuration, live streams,
// recordings and GB devices behind the twelve RPC methods. No sockets here:
// a request text goes in, the answer text and the events it caused come out.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Dynamic/Var.h>

namespace sms_emu {

struct outcome {
  std::string answer;              // {"data":{...},"msg_id":401,"seq":<seq>}
  std::vector<std::string> events; // "media_event" payloads, in the order they happened
};

class media_service {
public:
  media_service();

  // Brings app/stream online as if a source were pushing it.
  void preload(const std::string& app, const std::string& stream);

  static bool has_method(const std::string& method);

  // `request` is the envelope {"data":{...},"msg_id":401,"seq":n}. Throws
  // std::invalid_argument (answered as RPC error code 1) for an unknown method,
  // a request that is not such an envelope, a missing member or an invalid
  // argument; state errors come back inside "data" as {"code":-1,"msg":...}.
  // Thread-safe; nothing is called out while the state lock is held.
  outcome handle(const std::string& method, const std::string& request);

private:
  struct stream_info {
    std::string origin;    // "preload" or "gb"
    std::string unique_id; // owning device, for "gb"
    bool recording = false;
    std::string record_file;
  };
  struct device_info {
    std::map<std::string, Poco::Dynamic::Var> params; // registration, uas_pwd included
    std::string app, stream;
    int rtp_port = 0;
  };
  using stream_key = std::pair<std::string, std::string>;

  std::mutex mu_;
  std::map<std::string, Poco::Dynamic::Var> sms_config_;
  std::map<std::string, Poco::Dynamic::Var> settings_;
  std::map<stream_key, stream_info> streams_;
  std::map<std::string, device_info> devices_;
  int next_rtp_port_ = 30000;

  friend struct method_handlers;
};

} // namespace sms_emu
