// The data-relay record calls of the facade: the platform's records of
// data-relay services, each a family member of the call pattern.
#include "apiclient/client.h"
#include "apiclient/datarelay/client.h"
#include "apiclient/facade/call.h"

namespace kestrune::apiclient {

namespace {

using Relay = datarelay::DataRelayService::StubInterface;

// Returns a lambda rather than the stub, so the stub is fetched from the per-service client only
// when the lambda is called, which is also when that client connects on first use; the captured
// client pointer must still be valid at that moment.
auto relayService(const Client* c) {
  return [c] { return c->DataRelayClient->GetDataRelayServiceClient(); };
}

}  // namespace

// As the tests show, the facade rejects an empty id or payload and a payload that will not encode
// before any RPC is made; the message passed here is put before ": " and the encoder's own text.
Error Client::QueryDataRelayService(const Context& ctx, const std::string& projectId, Payload query,
                                    Target result) {
  return facade::Query(ctx, projectId, query, result, "序列化查询参数为空", relayService(this),
                       &Relay::Query);
}

// The only one of the six calls that returns bytes along with its error, as a BytesResult; it
// takes no payload, so it passes no encoding message.
BytesResult Client::GetDataRelayService(const Context& ctx, const std::string& projectId,
                                        const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, relayService(this), &Relay::Get);
}

Error Client::DeleteDataRelayService(const Context& ctx, const std::string& projectId,
                                     const std::string& id, Target result) {
  return facade::Delete(ctx, projectId, id, result, relayService(this), &Relay::Delete);
}

Error Client::UpdateDataRelayService(const Context& ctx, const std::string& projectId,
                                     const std::string& id, Payload updateData, Target result) {
  // Update and Replace pass the same encoding message and differ only in the member of the stub
  // interface they call.
  return facade::Update(ctx, projectId, id, updateData, result, "序列化更新数据错误",
                        relayService(this), &Relay::Update);
}

Error Client::ReplaceDataRelayService(const Context& ctx, const std::string& projectId,
                                      const std::string& id, Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, "序列化更新数据错误",
                         relayService(this), &Relay::Replace);
}

Error Client::CreateDataRelayService(const Context& ctx, const std::string& projectId,
                                     Payload createData, Target result) {
  return facade::Create(ctx, projectId, createData, result, "序列化插入数据错误",
                        relayService(this), &Relay::Create);
}

}  // namespace kestrune::apiclient
