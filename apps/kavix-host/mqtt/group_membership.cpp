// The share-group membership rule and the reading of a member's presence.
#include "mqtt/group_membership.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

namespace kavix_host {

std::optional<PeerState> peerFromPresence(const std::string& text) {
  try {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    // Only the key is required: "online": false still yields a state, that of a member known to be
    // offline.
    if (!object || !object->has("online")) return std::nullopt;
    PeerState peer;
    peer.online = object->optValue("online", false);
    // a presence from before this field: a member that is online serves
    peer.serving = peer.online && object->optValue("serving", true);
    // Up until a plugin says otherwise: no plugins, or plugins without a "link" object, leave it
    // true, and one link down clears it for the whole member.
    peer.linkUp = true;
    if (auto plugins = object->getArray("plugins")) {
      for (std::size_t i = 0; i < plugins->size(); ++i) {
        auto plugin = plugins->getObject(static_cast<unsigned>(i));
        auto link = plugin ? plugin->getObject("link") : nullptr;
        // A link that doesn't state "up" counts as down.
        if (link && !link->optValue("up", false)) peer.linkUp = false;
      }
    }
    return peer;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool shouldServe(bool ownLinkUp, const std::map<std::string, PeerState>& peers,
                 std::chrono::steady_clock::time_point now, std::chrono::seconds fresh) {
  if (ownLinkUp) return true;
  for (const auto& [topic, peer] : peers) {
    // One peer must meet all four conditions. With `fresh` at 30 s, a presence exactly 30 s old
    // still counts, one of 31 s doesn't.
    if (peer.online && peer.serving && peer.linkUp && now - peer.seen <= fresh) return false;
  }
  // Also reached with no peers known.
  return true;
}

} // namespace kavix_host
