// The operation table and the property checks of the MQTT surface.
#include "plugin/OperationTable.h"

namespace kvx {

namespace {

// Shared by the five rows from closeStream to isRecording. Order matters: a message lacking both
// members is refused for "app".
const std::vector<RequiredProperty> appStream = {
    {"app", "app property must provide"},
    {"stream", "stream property must provide"},
};

// The member tested is "regist_expires" while its refusal names
// "regist_expires_number": callers already match on that refusal text.
const std::vector<RequiredProperty> gbDevice = {
    {"uac_ip", "uac_ip property must provide"},
    {"uac_port", "uac_port property must provide"},
    {"uac_code", "uac_code property must provide"},
    {"channel_id", "channel_id property must provide"},
    {"uac_rtp_src_port", "uac_rtp_src_port property must provide"},
    {"uas_ip", "uas_ip property must provide"},
    {"uas_port", "uas_port property must provide"},
    {"uas_code", "uas_code property must provide"},
    {"uas_pwd", "uas_pwd property must provide"},
    {"regist_expires", "regist_expires_number property must provide"},
    {"unique_id", "unique_id property must provide"},
    {"app", "app property must provide"},
    {"stream", "stream property must provide"},
};

const RequiredProperty key{"key", "key property must provide"};
const RequiredProperty value{"value", "value property must provide"};
const RequiredProperty uniqueId{"unique_id", "unique_id property must provide"};

} // namespace

// The first call builds the table by copying the lists above, so it must come after this file's
// namespace-scope vectors are constructed.
const std::vector<OperationRow>& operationTable() {
  using Op = OperationId;
  static const std::vector<OperationRow> table = {
      {Op::getSmsConfig, "getSmsConfig", {}},
      {Op::setSmsConfig, "setSmsConfig", {key}},
      {Op::getConfig, "getConfig", {key}},
      {Op::setConfig, "setConfig", {key, value}},
      {Op::getMediaList, "getMediaList", {}},
      {Op::closeStream, "closeStream", appStream},
      {Op::isOnline, "isOnline", appStream},
      {Op::startRecord, "startRecord", appStream},
      {Op::stopRecord, "stopRecord", appStream},
      {Op::isRecording, "isRecording", appStream},
      {Op::createGBDevice, "createGBDevice", gbDevice},
      {Op::destroyGBDevice, "destroyGBDevice", {uniqueId}},
  };
  return table;
}

// The id is used as the index, so enum and rows must keep the same order: closeStream is 5 and
// finds the sixth row. A value outside 0 to 11 makes at() throw std::out_of_range.
const OperationRow& operationRow(OperationId id) { return operationTable().at(static_cast<std::size_t>(id)); }

// The pointer leads into the static table, so callers may keep it but must not free it.
const OperationRow* findOperation(std::string_view name) {
  for (const OperationRow& row : operationTable()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// For setConfig, {"key":1} yields "value property must provide", while {} yields the refusal for
// "key", the first in the list. A row with an empty list, such as getMediaList, admits every
// message. The returned view refers to a string literal and so outlives the message.
std::optional<std::string_view> missingProperty(const OperationRow& row, const Poco::JSON::Object& message) {
  for (const RequiredProperty& p : row.required) {
    if (!message.has(std::string(p.name))) return p.refusal;
  }
  return std::nullopt;
}

} // namespace kvx
