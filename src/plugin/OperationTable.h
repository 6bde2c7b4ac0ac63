#pragma once
// The twelve operations, one row each: every route, topic, dispatch entry and
// delegate of MediaServer is driven from this table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Poco/JSON/Object.h>

#include "plugin/MediaServer.h"

namespace kvx {

enum class OperationId : int {
  getSmsConfig,
  setSmsConfig,
  getConfig,
  setConfig,
  getMediaList,
  closeStream,
  isOnline,
  startRecord,
  stopRecord,
  isRecording,
  createGBDevice,
  destroyGBDevice,
};

constexpr std::string_view routePrefix = "/index/api/sms/";
constexpr std::string_view topicPrefix = "/kxsms/";
// MQTT service level of every subscription and publication.
constexpr int mqttQos = 2;

struct RequiredProperty {
  std::string_view name;    // member tested with Object::has
  std::string_view refusal; // message of the refusal when it is missing
};

struct OperationRow {
  OperationId id;
  // RPC method name; also the end of the route and of the topic, and the
  // "interface" value of a pushed message.
  std::string_view name;
  std::string (MediaServer::*plain)(std::string);
  std::string (MediaServer::*response)(const Poco::JSON::Object&);
  std::vector<RequiredProperty> required; // MQTT only, in test order
  bool pushed;                            // reachable by pushed message
};

// In route, topic and subscription order; row i has id i.
const std::vector<OperationRow>& operationTable();
const OperationRow& operationRow(OperationId id);
// The row that a pushed message's "interface" names (exact bytes), or null.
const OperationRow* findPushed(std::string_view name);

// The refusal message for the first required property that `message` lacks,
// or nothing. Presence is all that counts: a null member is present.
std::optional<std::string_view> missingProperty(const OperationRow& row, const Poco::JSON::Object& message);

} // namespace kvx
