// The twelve operations: each public member is a one-line delegate to
// callOperation (plain form) or respondOperation (Response form), and the
// three envelope members over Envelope.h.
#include <Poco/Exception.h>

#include "plugin/Envelope.h"
#include "plugin/MediaServer.h"
#include "plugin/MediaServerImpl.h"
#include "plugin/OperationTable.h"
#include "plugin/RpcMetrics.h"

namespace kvx {

// Both forms of every operation end here: the plain members pass the caller's text directly, the
// Response members come through respondOperation with an envelope. The row's name is the RPC
// method name, so renaming a row changes what is called on the service.
std::string MediaServer::callOperation(OperationId op, std::string request) {
  // Our own reference: a concurrent stop cannot end the client under the call.
  std::shared_ptr<sms_rpc::rpc_client> client = impl->client();
  // Fetched before the client is tested, so that a call refused for want of a client is counted
  // too.
  RpcSeries& series = rpcSeries(op);
  // Null when no client is installed, as before the first start. Nothing is sent then and
  // pendingCalls stays untouched, since recordCall is never reached.
  if (!client) {
    series.count(RpcOutcome::broken);
    throw Poco::NullPointerException("rpc client is null");
  }
  return recordCall(series, impl->link->pendingCalls,
                    [&] { return client->call<std::string>(std::string(operationRow(op).name), request); });
}

// callOperation is handed over as a callback, so its exceptions, the one for a null client
// included, arise inside respondWith and come back as the error envelope. On a new object the
// first request carries seq 1, because nextSeq returns the counter's value after the increment.
std::string MediaServer::respondOperation(OperationId op, const Poco::JSON::Object& request) {
  // The number is taken whether or not the call succeeds.
  return respondWith(request, impl->nextSeq(),
                     [this, op](std::string envelope) { return callOperation(op, std::move(envelope)); });
}

// Draws on the same counter as respondOperation: each envelope built here uses up a number, so the
// next request sent skips it.
void MediaServer::makeJsonWrap(const Poco::JSON::Object& request, std::string& out) {
  out = wrapRequest(request, impl->nextSeq());
}

// A caller that reuses `out` should clear it first, or an answer without "data" leaves the earlier
// text standing as the reply.
void MediaServer::makeJsonResponse(const std::string& answer, std::string& out) { unwrapAnswer(answer, out); }

// Replaces whatever `out` held and takes no sequence number.
void MediaServer::makeJsonError(int code, const std::string& message, std::string& out) {
  out = errorEnvelope(code, message);
}

using Op = OperationId;
using Obj = Poco::JSON::Object;

// The plain forms add no envelope and no sequence number; a caller that needs them has to put them
// in the text. Each delegate must name its own Op, since a mismatched one would still compile and
// call another operation.
std::string MediaServer::getSmsConfig(std::string r) { return callOperation(Op::getSmsConfig, std::move(r)); }
std::string MediaServer::setSmsConfig(std::string r) { return callOperation(Op::setSmsConfig, std::move(r)); }
std::string MediaServer::getConfig(std::string r) { return callOperation(Op::getConfig, std::move(r)); }
std::string MediaServer::setConfig(std::string r) { return callOperation(Op::setConfig, std::move(r)); }
std::string MediaServer::getMediaList(std::string r) { return callOperation(Op::getMediaList, std::move(r)); }
std::string MediaServer::closeStream(std::string r) { return callOperation(Op::closeStream, std::move(r)); }
std::string MediaServer::isOnline(std::string r) { return callOperation(Op::isOnline, std::move(r)); }
std::string MediaServer::startRecord(std::string r) { return callOperation(Op::startRecord, std::move(r)); }
std::string MediaServer::stopRecord(std::string r) { return callOperation(Op::stopRecord, std::move(r)); }
std::string MediaServer::isRecording(std::string r) { return callOperation(Op::isRecording, std::move(r)); }
std::string MediaServer::createGBDevice(std::string r) { return callOperation(Op::createGBDevice, std::move(r)); }
std::string MediaServer::destroyGBDevice(std::string r) { return callOperation(Op::destroyGBDevice, std::move(r)); }

// The Response forms do not test the row's required properties. That happens in serveTopic before
// it calls respondOperation, so an object lacking them is still sent from here.
std::string MediaServer::getSmsConfigResponse(const Obj& r) { return respondOperation(Op::getSmsConfig, r); }
std::string MediaServer::setSmsConfigResponse(const Obj& r) { return respondOperation(Op::setSmsConfig, r); }
std::string MediaServer::getConfigResponse(const Obj& r) { return respondOperation(Op::getConfig, r); }
std::string MediaServer::setConfigResponse(const Obj& r) { return respondOperation(Op::setConfig, r); }
std::string MediaServer::getMediaListResponse(const Obj& r) { return respondOperation(Op::getMediaList, r); }
std::string MediaServer::closeStreamResponse(const Obj& r) { return respondOperation(Op::closeStream, r); }
std::string MediaServer::isOnlineResponse(const Obj& r) { return respondOperation(Op::isOnline, r); }
std::string MediaServer::startRecordResponse(const Obj& r) { return respondOperation(Op::startRecord, r); }
std::string MediaServer::stopRecordResponse(const Obj& r) { return respondOperation(Op::stopRecord, r); }
std::string MediaServer::isRecordingResponse(const Obj& r) { return respondOperation(Op::isRecording, r); }
std::string MediaServer::createGBDeviceResponse(const Obj& r) { return respondOperation(Op::createGBDevice, r); }
std::string MediaServer::destroyGBDeviceResponse(const Obj& r) { return respondOperation(Op::destroyGBDevice, r); }

} // namespace kvx
