// Finds paho's socket to the broker among our descriptors: sets TCP_NODELAY, names its broker.
#include "mqtt/broker_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace kavix_host {

namespace {

// Calls `found(socket, broker)` for each of our TCP sockets whose peer is one of `brokers`.
template <typename Found> void forEachBrokerSocket(const std::vector<BrokerUri>& brokers, Found found) {
  // Each entry here is named after one open descriptor. If the directory can't be opened, no
  // socket is found: setNoDelayTowards changes nothing and connectedBroker returns "".
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", which are no whole number, and the descriptor this walk itself holds
    // open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    const int socket = static_cast<int>(fd);
    int type = 0;
    socklen_t length = sizeof type;
    // Files and pipes fail the call, datagram sockets fail the type; a Unix stream socket passes
    // and is dropped by its address family below.
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    // getsockopt wrote its own result size here; getpeername needs the full buffer size again, or
    // it would cut the address short.
    length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    } else {
      continue;
    }
    for (const auto& broker : brokers) {
      // a host name is not resolved again here: its port has to do
      in6_addr numeric{};
      const bool byName = ::inet_pton(AF_INET, broker.host.c_str(), &numeric) != 1 &&
                          ::inet_pton(AF_INET6, broker.host.c_str(), &numeric) != 1;
      if (port == broker.port && (byName || broker.host == text)) {
        found(socket, broker);
        // One call per socket at most: the earliest matching broker in the list wins.
        break;
      }
    }
  }
  ::closedir(dir);
}

} // namespace

void setNoDelayTowards(const std::vector<BrokerUri>& brokers) {
  forEachBrokerSocket(brokers, [](int socket, const BrokerUri&) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
}

std::string connectedBroker(const std::vector<BrokerUri>& brokers) {
  std::string text;
  forEachBrokerSocket(brokers, [&](int, const BrokerUri& broker) {
    // The walk can't be stopped from here, so later matches are ignored.
    if (text.empty()) text = broker.text;
  });
  return text;
}

} // namespace kavix_host
