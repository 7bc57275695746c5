// The warning service's calls of the platform client: warnings and warning
// rules. The warning query and get take the service's own requests (they
// name an archive); the query runs with the caller's token only. The rest are
// family methods, one line each.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {
namespace {

using Warn = warning::WarnService::StubInterface;
using Rule = warning::RuleService::StubInterface;

// Both accessors go through the warning client's own getters, so the first call through either of
// them connects.
auto warns(Client* c) {
  return [c] { return c->WarningClient->GetWarnServiceClient(); };
}
auto rules(Client* c) {
  return [c] { return c->WarningClient->GetRuleServiceClient(); };
}

constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

}  // namespace

// WarnService.

CountResult Client::QueryWarn(const Context& ctx, const std::string& projectId,
                              const std::string& token, const std::string& archive, Payload query,
                              Target result) {
  // Without a token of the caller's, the credential would send the service's
  // own, and the query would run with the service's rights.
  if (token.empty()) return {0, errors::New("无Token认证信息")};
  // The query is encoded before the stub is fetched, so a query that cannot be encoded fails
  // without connecting. The encoding error keeps its cause, wrapped under kQueryMsg.
  json::MarshalResult data = query.Encode();
  if (data.err) return {0, errors::Wrap(data.err, std::string(kQueryMsg))};
  // Every failure path returns a count of 0 together with the error.
  auto [stub, accessErr] = facade::GetStub(warns(this));
  if (accessErr) return {0, accessErr};
  warning::QueryWarningRequest req;
  req.set_query(std::move(data.data));
  // The archive is passed through as given, even when it is empty.
  req.set_archive(archive);
  api::Response res;
  // TokenContext carries the caller's token as well as the projectId, whereas GetWarn uses
  // ProjectContext with the project alone.
  Error callErr =
      facade::Invoke(facade::TokenContext(ctx, projectId, token), *stub, &Warn::Query, req, &res);
  // Only ReadReply's error is kept here. On success the count is taken from the reply's count
  // field.
  if (Error e = facade::ReadReply(callErr, res, result).err) return {0, e};
  return {res.count(), Error()};
}

BytesResult Client::GetWarn(const Context& ctx, const std::string& projectId,
                            const std::string& archive, const std::string& id, Target result) {
  // An empty id is refused before any stub is fetched, so it never connects. The error is paired
  // with an empty byte string.
  if (id.empty()) return {std::string(), errors::New("id为空")};
  auto [stub, accessErr] = facade::GetStub(warns(this));
  if (accessErr) return {std::string(), accessErr};
  warning::GetOrDeleteWarningRequest req;
  req.set_id(id);
  req.set_archive(archive);
  api::Response res;
  // Runs under the project alone, without the caller's token that QueryWarn demands.
  Error callErr =
      facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, &Warn::Get, req, &res);
  // Returns ReadReply's result whole, so the caller gets the bytes it yields along with its error.
  return facade::ReadReply(callErr, res, result);
}

Error Client::BatchCreateWarn(const Context& ctx, const std::string& projectId, Payload createData,
                              Target result) {
  // BatchCreate goes through CreateMany, which takes the same create payload and message text as
  // Create.
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, warns(this),
                            &Warn::BatchCreate);
}

Error Client::CreateWarn(const Context& ctx, const std::string& projectId, Payload createData,
                         Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, warns(this), &Warn::Create);
}

// RuleService.

Error Client::BatchCreateRule(const Context& ctx, const std::string& projectId, Payload createData,
                              Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, rules(this),
                            &Rule::BatchCreate);
}

// Rules are queried through the shared CountQuery, with no archive and no caller token, unlike
// warnings.
CountResult Client::QueryRule(const Context& ctx, const std::string& projectId, Payload query,
                              Target result) {
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, rules(this), &Rule::Query);
}

// Delete, update and replace of rules all go through the family methods. Only the warning query
// and the warning get build their requests here.
Error Client::DeleteRule(const Context& ctx, const std::string& projectId, const std::string& id,
                         Target result) {
  return facade::Delete(ctx, projectId, id, result, rules(this), &Rule::Delete);
}

Error Client::UpdateRule(const Context& ctx, const std::string& projectId, const std::string& id,
                         Payload updateData, Target result) {
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, rules(this),
                        &Rule::Update);
}

Error Client::ReplaceRule(const Context& ctx, const std::string& projectId, const std::string& id,
                          Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, rules(this),
                         &Rule::Replace);
}

}  // namespace kestrune::apiclient
