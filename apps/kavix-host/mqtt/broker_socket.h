#pragma once
// TCP_NODELAY on paho's socket to the broker, which paho does not set.
#include <vector>

#include "config/host_settings.h"

namespace kavix_host {

// paho sets no TCP_NODELAY and offers no way to reach its socket: a small
// write that follows another (the PUBACK of a request, then its reply)
// waits for the broker's delayed ACK, ~40 ms per request at QoS 1 or 2.
// The socket is found among our descriptors by its peer.
void setNoDelayTowards(const std::vector<BrokerUri>& brokers);

} // namespace kavix_host
