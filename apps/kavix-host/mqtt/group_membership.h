#pragma once
// Whether a share-group member takes its share: not while its own media
// link is down and another member, as its presence shows, is online,
// serving and has its link up; a group never goes silent, so when every
// member's link is down they all stay and answer with the error envelope.
#include <map>
#include <optional>
#include <string>

namespace kavix_host {

struct PeerState {
  bool online = false;
  bool serving = false; // subscribed to the group's requests
  bool linkUp = false;  // every plugin that tells its link has it up
};

// A member's retained presence text; nothing when it is no presence.
std::optional<PeerState> peerFromPresence(const std::string& text);

// `peers`: the other members by client id.
bool shouldServe(bool ownLinkUp, const std::map<std::string, PeerState>& peers);

} // namespace kavix_host
