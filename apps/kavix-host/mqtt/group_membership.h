#pragma once
// Whether a share-group member takes its share: not while its own media
// link is down and another member, as its presence shows, is online,
// serving and has its link up; a group never goes silent, so when every
// member's link is down they all stay and answer with the error envelope.
#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kavix_host {

struct PeerState {
  bool online = false;
  bool serving = false;                         // subscribed to the group's requests
  bool linkUp = false;                          // every plugin that tells its link has it up
  std::chrono::steady_clock::time_point seen{}; // when its presence came
};

// A member's retained presence text; nothing when it is no presence.
std::optional<PeerState> peerFromPresence(const std::string& text);

// `peers`: the other members by presence topic. A presence older than
// `fresh` counts for nothing: a member that stopped refreshing it (hung,
// or on another broker) may no longer serve.
bool shouldServe(bool ownLinkUp, const std::map<std::string, PeerState>& peers,
                 std::chrono::steady_clock::time_point now, std::chrono::seconds fresh);

} // namespace kavix_host
