#pragma once
// Topics as the plugins and as the broker see them: the node's prefix
// mounted in front, the share group's filter, the presence topic, and the
// policy for the Response Topic a request names.
#include <functional>
#include <string>

#include "config/host_settings.h"

namespace kavix_host {

// MQTT topic filter matching with '+' and '#'.
bool topicMatches(const std::string& filter, const std::string& topic);

// A topic the broker accepts in a PUBLISH: a wildcard, a NUL or broken UTF-8
// is a protocol error that makes the broker drop this client's connection,
// and a '$' topic is the broker's own.
bool publishableTopic(const std::string& topic);

// Where the reply to one request goes.
struct ReplyTarget {
  std::string brokerTopic; // as the broker sees it
  std::string handedTopic; // as the handler is given it
  bool fellBack = false;   // a Response Topic was given and refused
};

class TopicMount {
public:
  TopicMount(const MqttSettings& settings, const std::string& clientId);

  // A plugin topic as the broker sees it: the prefix put in front.
  std::string brokerTopic(const std::string& pluginTopic) const;
  // A broker topic as the plugin sees it: the prefix taken off.
  std::string pluginView(const std::string& brokerTopic) const;
  // What is subscribed for a mounted topic: $share/<group>/... with a group.
  std::string brokerFilter(const std::string& mounted) const;
  // <prefix><presence topic>, and with a share group one level more, the
  // client id, since the members of a group share their prefix.
  const std::string& presenceTopic() const { return presenceTopic_; }

  // The reply to a request on `requestTopic` (as the broker sees it) that
  // named `responseTopic` (empty: none): that topic unless it cannot be
  // published to or would feed a request or one of the host's topics back
  // into a node, else the request topic's "/reply". `ownTopic` says whether
  // a topic is, or ends like, one of this node's subscriptions.
  ReplyTarget replyTarget(const std::string& requestTopic, const std::string& responseTopic,
                          const std::function<bool(const std::string&)>& ownTopic) const;

private:
  std::string prefix_;
  std::string shareGroup_;
  std::string messagesTopic_;
  std::string presenceBase_;
  std::string presenceTopic_;
};

// True when `topic` ends with the plugin topic `own` as a whole level.
bool endsWithTopic(const std::string& topic, const std::string& own);

} // namespace kavix_host
