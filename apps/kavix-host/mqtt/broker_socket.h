#pragma once
// TCP_NODELAY on paho's socket to the broker, which paho does not set, and
// which broker of the list that socket reaches.
#include <string>
#include <vector>

#include "config/host_settings.h"

namespace kavix_host {

// paho sets no TCP_NODELAY and offers no way to reach its socket: a small
// write that follows another (the PUBACK of a request, then its reply)
// waits for the broker's delayed ACK, ~40 ms per request at QoS 1 or 2.
// The socket is found among our descriptors by its peer.
void setNoDelayTowards(const std::vector<BrokerUri>& brokers);
// The URI of the broker our socket is connected to; "" when none is. paho
// names the first URI of its list whichever one it connected to.
std::string connectedBroker(const std::vector<BrokerUri>& brokers);

} // namespace kavix_host
