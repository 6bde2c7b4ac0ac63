#pragma once
// The twelve operations as plain data: every route, topic, dispatch entry and
// RPC call of MediaServer is driven from this table.
#include <optional>
#include <string_view>
#include <vector>

#include <Poco/JSON/Object.h>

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
  std::vector<RequiredProperty> required; // MQTT only, in test order
};

// In route, topic and subscription order; row i has id i.
const std::vector<OperationRow>& operationTable();
const OperationRow& operationRow(OperationId id);
// The row that a pushed message's "interface" names (exact bytes), or null.
// getSmsConfig and setSmsConfig are found too, so every name the other
// surfaces offer answers to pushed messages as well.
const OperationRow* findOperation(std::string_view name);

// The refusal message for the first required property that `message` lacks,
// or nothing. Presence is all that counts: a null member is present.
std::optional<std::string_view> missingProperty(const OperationRow& row, const Poco::JSON::Object& message);

} // namespace kvx
