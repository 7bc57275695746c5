// The flow service's calls of the platform client: flow tasks, flows and
// flow trigger records. Family methods are one line each; the filtered
// update of flow tasks follows them.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {
namespace {

using Task = flow::FlowTaskService::StubInterface;
using Flow = flow::FlowService::StubInterface;
using TriggerRecord = flow::FlowTriggerRecordService::StubInterface;

// Builds the accessor the facade calls take: each call of the returned lambda asks the flow client
// afresh for the task stub as a {stub, error} pair. The facade calls it only after its own checks
// pass, so an empty id or absent payload never reaches the client.
auto tasks(Client* c) {
  return [c] { return c->FlowClient->GetFlowTaskServiceClient(); };
}
// Like tasks, for the flow stub. The lambda holds only the Client pointer, so it must run while
// that Client lives.
auto flows(Client* c) {
  return [c] { return c->FlowClient->GetFlowServiceClient(); };
}
// Like tasks, for the trigger record stub.
auto triggerRecords(Client* c) {
  return [c] { return c->FlowClient->GetFlowTriggerRecordServiceClient(); };
}

// The facade wraps an encoder failure as "<prefix>: <cause>", so a NaN value in a query gives
// "序列化查询参数错误: json: unsupported value: NaN".
constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

}  // namespace

// FlowTaskService.

Error Client::CreateFlowTask(const Context& ctx, const std::string& projectId, Payload createData,
                             Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, tasks(this), &Task::Create);
}

BytesResult Client::GetFlowTask(const Context& ctx, const std::string& projectId,
                                const std::string& id, Target result) {
  // An empty id fails with "id为空" before the stub is fetched. On success the reply's result bytes
  // come back even when result is null.
  return facade::Get(ctx, projectId, id, result, tasks(this), &Task::Get);
}

CountResult Client::QueryFlowTask(const Context& ctx, const std::string& projectId, Payload query,
                                  Target result) {
  // The query is encoded before connecting, and an absent query is sent as null. The count is the
  // reply's count field, or 0 when the call or reply fails.
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, tasks(this), &Task::Query);
}

Error Client::BatchCreateFlowTask(const Context& ctx, const std::string& projectId,
                                  Payload createData, Target result) {
  // An absent payload fails with "插入数据为空" before the stub is fetched.
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, tasks(this),
                            &Task::BatchCreate);
}

Error Client::DeleteFlowTask(const Context& ctx, const std::string& projectId,
                             const std::string& id, Target result) {
  // As with Get, an empty id is refused before any stub is fetched.
  return facade::Delete(ctx, projectId, id, result, tasks(this), &Task::Delete);
}

Error Client::UpdateFlowTask(const Context& ctx, const std::string& projectId,
                             const std::string& id, Payload updateData, Target result) {
  // The checks run in this order: empty id, absent payload, stub access, then encoding. With both
  // id and payload missing, the error is therefore "id为空".
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, tasks(this),
                        &Task::Update);
}

Error Client::UpdateFlowTaskFilter(const Context& ctx, const std::string& projectId, Payload query,
                                   Payload updateData) {
  // The filter is encoded before anything else, as a query's is; the update
  // data are checked and encoded as an update call's are.
  json::MarshalResult filter = query.Encode();
  // A filter that cannot be encoded fails here, before the payload check and before any stub is
  // fetched.
  if (filter.err) return errors::Wrap(filter.err, std::string(kQueryMsg));
  // There is no id, so absence of the update data is the only check before the stub is fetched.
  if (updateData.Absent()) return errors::New("更新数据为空");
  auto [stub, accessErr] = facade::GetStub(tasks(this));
  // The accessor's error is returned as is, without a prefix.
  if (accessErr) return accessErr;
  // The update data are encoded only after a stub is in hand, so their encoding error appears only
  // when the accessor succeeds.
  json::MarshalResult data = updateData.Encode();
  if (data.err) return errors::Wrap(data.err, std::string(kUpdateMsg));
  api::UpdateFilter req;
  req.set_query(std::move(filter.data));
  req.set_data(std::move(data.data));
  api::Response res;
  Error callErr =
      facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, &Task::UpdateFilter, req, &res);
  // No target is given, so nothing is decoded. A failed call or a reply whose status is false
  // comes back as the error.
  return facade::ReadReply(callErr, res, nullptr).err;
}

Error Client::ReplaceFlowTask(const Context& ctx, const std::string& projectId,
                              const std::string& id, Payload updateData, Target result) {
  // Same checks and order as UpdateFlowTask, sent to the Replace RPC.
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, tasks(this),
                         &Task::Replace);
}

// FlowService.

CountResult Client::QueryFlow(const Context& ctx, const std::string& projectId, Payload query,
                              Target result) {
  // Same family as QueryFlowTask, over the flow stub.
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, flows(this), &Flow::Query);
}

BytesResult Client::GetFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return facade::Get(ctx, projectId, id, result, flows(this), &Flow::Get);
}

Error Client::UpdateFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                         Payload updateData, Target result) {
  // Empty id first, then absent data, stub and encoding, as for tasks.
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, flows(this),
                        &Flow::Update);
}

Error Client::BatchCreateFlow(const Context& ctx, const std::string& projectId, Payload createData,
                              Target result) {
  // An absent payload is refused before connecting.
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, flows(this),
                            &Flow::BatchCreate);
}

Error Client::DeleteFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                         Target result) {
  return facade::Delete(ctx, projectId, id, result, flows(this), &Flow::Delete);
}

Error Client::ReplaceFlow(const Context& ctx, const std::string& projectId, const std::string& id,
                          Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, flows(this),
                         &Flow::Replace);
}

// FlowTriggerRecordService.

Error Client::CreateFlowTriggerRecord(const Context& ctx, const std::string& projectId,
                                      Payload createData, Target result) {
  // There is no creation check beyond absence; the create prefix is used only if encoding fails
  // once the stub has been obtained.
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, triggerRecords(this),
                        &TriggerRecord::Create);
}

}  // namespace kestrune::apiclient
