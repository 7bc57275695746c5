// The sync service's calls of the platform client, one family method per
// line.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"

namespace kestrune::apiclient {
namespace {

using Sync = sync::SyncService::StubInterface;

// The accessor is a lambda rather than the stub, so the facade fetches the stub itself through the
// client's getter, which connects on first use. It holds the raw Client pointer, so the client
// must outlive the call.
auto syncs(Client* c) {
  return [c] { return c->SyncClient->GetSyncServiceClient(); };
}

// Passed with the payload to the facade as the text that wraps an encoding failure, as QueryWarn
// does by hand with kQueryMsg. The other two serve update and create data the same way.
constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

}  // namespace

// Every sync call passes the caller's projectId to the facade and gives no Options argument,
// unlike the project-management calls, which pass an empty project and kNoProject.
Error Client::CreateSync(const Context& ctx, const std::string& projectId, Payload createData,
                         Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, syncs(this), &Sync::Create);
}

// Returns a CountResult, which is the reply's count together with the error, as QueryWarn builds
// by hand.
CountResult Client::QuerySync(const Context& ctx, const std::string& projectId, Payload query,
                              Target result) {
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, syncs(this), &Sync::Query);
}

BytesResult Client::GetSync(const Context& ctx, const std::string& projectId, const std::string& id,
                            Target result) {
  return facade::Get(ctx, projectId, id, result, syncs(this), &Sync::Get);
}

Error Client::UpdateSync(const Context& ctx, const std::string& projectId, const std::string& id,
                         Payload updateData, Target result) {
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, syncs(this),
                        &Sync::Update);
}

Error Client::DeleteSync(const Context& ctx, const std::string& projectId, const std::string& id,
                         Target result) {
  return facade::Delete(ctx, projectId, id, result, syncs(this), &Sync::Delete);
}

Error Client::ReplaceSync(const Context& ctx, const std::string& projectId, const std::string& id,
                          Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, syncs(this),
                         &Sync::Replace);
}

}  // namespace kestrune::apiclient
