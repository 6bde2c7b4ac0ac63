// MQTT topics: one per operation, admitted by its required properties.
#include "plugin/MediaServer.h"
#include "plugin/OperationTable.h"
#include "plugin/PluginLog.h"

namespace kvx {

void MediaServer::installMqttApi() {
  std::shared_ptr<MqttClient> client = currentMqttClient();
  if (!client) {
    logPluginError("Sms plugin: mqtt client is null", logMqttClientNull);
    return;
  }
  MediaServer* self = this;
  for (const OperationRow& row : operationTable()) {
    const OperationId op = row.id;
    client->Subscribe([self, op](const Poco::JSON::Object& message,
                                 const std::string& replyTopic) { self->serveTopic(op, message, replyTopic); },
                      std::string(topicPrefix).append(row.name), mqttQos);
  }
}

void MediaServer::serveTopic(OperationId op, const Poco::JSON::Object& message, const std::string& replyTopic) {
  std::string reply;
  if (std::optional<std::string_view> refusal = missingProperty(operationRow(op), message)) {
    reply = makeJsonDefault(-1, std::string(*refusal));
  } else {
    reply = respondOperation(op, message);
  }
  // The client held now; a plugin restarted without one drops the reply.
  if (std::shared_ptr<MqttClient> client = currentMqttClient()) {
    (void)client->PublishMessage(reply, replyTopic, mqttQos, 1, 1);
  }
}

} // namespace kvx
