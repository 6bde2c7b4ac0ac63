// Topic mounting under the node's prefix, and the reply-topic policy.
#include "mqtt/mqtt_topics.h"

#include <algorithm>

#include "text_checks.h"

namespace kavix_host {

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string mount(const std::string& prefix, const std::string& topic) {
  if (prefix.empty()) return topic;
  return topic.rfind('/', 0) == 0 ? prefix + topic : prefix + "/" + topic;
}

} // namespace

bool topicMatches(const std::string& filter, const std::string& topic) {
  std::size_t f = 0, t = 0;
  for (;;) {
    const std::size_t fEnd = std::min(filter.find('/', f), filter.size());
    const std::string level = filter.substr(f, fEnd - f);
    if (level == "#") return true;
    if (t > topic.size()) return false;
    const std::size_t tEnd = std::min(topic.find('/', t), topic.size());
    if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
    const bool filterDone = fEnd == filter.size();
    const bool topicDone = tEnd == topic.size();
    if (filterDone || topicDone) {
      if (filterDone && topicDone) return true;
      // "a/#" also matches "a"
      return topicDone && filter.compare(fEnd, std::string::npos, "/#") == 0;
    }
    f = fEnd + 1;
    t = tEnd + 1;
  }
}

bool publishableTopic(const std::string& topic) {
  if (topic.empty() || topic.size() > 65535 || topic.front() == '$') return false;
  if (topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) return false;
  return isValidUtf8(topic);
}

bool endsWithTopic(const std::string& topic, const std::string& own) {
  return !own.empty() && endsWith(topic, own.front() == '/' ? own : "/" + own);
}

TopicMount::TopicMount(const MqttSettings& settings, const std::string& clientId)
    : prefix_(settings.topicPrefix), shareGroup_(settings.shareGroup), messagesTopic_(settings.messagesTopic),
      presenceBase_(settings.presenceTopic) {
  const std::string base = mount(prefix_, presenceBase_);
  presenceTopic_ = shareGroup_.empty() ? base : base + "/" + clientId;
}

std::string TopicMount::brokerTopic(const std::string& pluginTopic) const { return mount(prefix_, pluginTopic); }

std::string TopicMount::pluginView(const std::string& brokerTopic) const {
  if (prefix_.empty() || brokerTopic.compare(0, prefix_.size(), prefix_) != 0) return brokerTopic;
  return brokerTopic.substr(prefix_.size());
}

std::string TopicMount::brokerFilter(const std::string& mounted) const {
  return shareGroup_.empty() ? mounted : "$share/" + shareGroup_ + "/" + mounted;
}

ReplyTarget TopicMount::replyTarget(const std::string& requestTopic, const std::string& responseTopic,
                                    const std::function<bool(const std::string&)>& ownTopic) const {
  // Our own topics and those of every node, whatever its prefix: a reply
  // there would be taken as a request, or as one of the host's messages.
  const auto reserved = [&](const std::string& topic) {
    return endsWith(topic, messagesTopic_) || endsWith(topic, presenceBase_) ||
           topic.find(presenceBase_ + "/") != std::string::npos || ownTopic(topic);
  };
  // A Response Topic that cannot be published to (a wildcard, say, which any
  // client may send) would cost us the connection, and one of the nodes'
  // own topics would bounce the reply in as a request: answer on the fallback.
  if (publishableTopic(responseTopic) && !reserved(responseTopic)) return {responseTopic, responseTopic, false};
  return {requestTopic + "/reply", pluginView(requestTopic) + "/reply", !responseTopic.empty()};
}

} // namespace kavix_host
