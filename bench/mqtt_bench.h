#pragma once
// Shared by the MQTT bench clients.
#include <chrono>

#include <mqtt/connect_options.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace bench {

// paho sets no TCP_NODELAY and offers no way to: a PUBACK followed by a
// PUBLISH would then wait for the peer's delayed ACK (about 40 ms per hop
// on loopback). Every TCP socket of this process is paho's, so set it on all.
inline void setNoDelayEverywhere() {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

// MQTT 5, clean start: what the host itself connects with.
inline mqtt::connect_options connectOptions() {
  return mqtt::connect_options_builder()
      .mqtt_version(MQTTVERSION_5)
      .clean_start(true)
      .keep_alive_interval(std::chrono::seconds(30))
      .connect_timeout(std::chrono::seconds(5))
      .finalize();
}

} // namespace bench
