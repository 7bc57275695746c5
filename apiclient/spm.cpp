// The project-management service's calls of the platform client: projects
// and the project-management setting. None of them belongs to a project:
// they go out with the caller's context unchanged (Options::noProject).
#include <string>
#include <utility>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"

namespace kestrune::apiclient {
namespace {

using Project = spm::ProjectService::StubInterface;
using Setting = spm::SettingService::StubInterface;

auto projects(Client* c) {
  return [c] { return c->SpmClient->GetProjectServiceClient(); };
}
auto settings(Client* c) {
  return [c] { return c->SpmClient->GetSettingServiceClient(); };
}

constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

constexpr facade::Options kNoProject{.noProject = true};

// The query call with its steps reordered: the service client is obtained
// before the filter is encoded, so an unreachable service is reported even
// for a filter that cannot be encoded.
template <class Accessor, class S>
Error queryConnectedFirst(const Context& ctx, Payload query, Target result, Accessor&& access,
                          grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                                 api::Response*)) {
  auto [stub, accessErr] = facade::GetStub(std::forward<Accessor>(access));
  if (accessErr) return accessErr;
  auto connected = [&stub] { return std::pair(stub, Error()); };
  return facade::Query(ctx, std::string(), query, result, kQueryMsg, connected, rpc, kNoProject);
}

}  // namespace

// ProjectService.

Error Client::QueryProject(const Context& ctx, Payload query, Target result) {
  return queryConnectedFirst(ctx, query, result, projects(this), &Project::Query);
}

Error Client::QueryProjectAvailable(const Context& ctx, Target result) {
  auto [stub, accessErr] = facade::GetStub(projects(this));
  if (accessErr) return accessErr;
  api::EmptyRequest req;
  api::Response res;
  Error callErr = facade::Invoke(ctx, *stub, &Project::QueryAvailable, req, &res);
  return facade::ReadReply(callErr, res, result).err;
}

BytesResult Client::GetProject(const Context& ctx, const std::string& id, Target result) {
  // Reads its reply itself: an expired deadline is "请求错误: ..." here.
  facade::Options opt = kNoProject;
  opt.reading = facade::Reading::NoTimeoutMapping;
  return facade::Get(ctx, std::string(), id, result, projects(this), &Project::Get, opt);
}

Error Client::DeleteProject(const Context& ctx, const std::string& id, Target result) {
  return facade::Delete(ctx, std::string(), id, result, projects(this), &Project::Delete,
                        kNoProject);
}

Error Client::UpdateProject(const Context& ctx, const std::string& id, Payload updateData,
                            Target result) {
  return facade::Update(ctx, std::string(), id, updateData, result, kUpdateMsg, projects(this),
                        &Project::Update, kNoProject);
}

Error Client::ReplaceProject(const Context& ctx, const std::string& id, Payload updateData,
                             Target result) {
  return facade::Replace(ctx, std::string(), id, updateData, result, kUpdateMsg, projects(this),
                         &Project::Replace, kNoProject);
}

Error Client::CreateProject(const Context& ctx, Payload createData, Target result) {
  return facade::Create(ctx, std::string(), createData, result, kCreateMsg, projects(this),
                        &Project::Create, kNoProject);
}

// SettingService.

Error Client::QueryPmSetting(const Context& ctx, Payload query, Target result) {
  return queryConnectedFirst(ctx, query, result, settings(this), &Setting::Query);
}

}  // namespace kestrune::apiclient
