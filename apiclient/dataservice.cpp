// The data-service facade of Client: data groups, data interfaces and the
// proxy that runs a data interface (replies read with the time-out mapping),
// dataset views and datasets (replies read without it, some results always
// decoded); and the delete-all entry of a call context with the records of
// the dataset query model.
#include <string>
#include <utility>

#include "apiclient/api/parse_res.h"
#include "apiclient/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/dataservice_model.h"
#include "apiclient/errors/errors.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::dataservice {
namespace {

// Private to this file, so only WithDeleteAllPw can store the entry. (Not
// char: a const char* would make ContextKey a text key.)
const int deleteAllHeaderTag = 0;
const int deleteAllKeyTag = 0;
const ContextKey deleteAllHeader(&deleteAllHeaderTag);
const ContextKey deleteAllKey(&deleteAllKeyTag);

std::string textValue(const Context& ctx, const ContextKey& key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

Context WithDeleteAllPw(const Context& ctx, std::string header, std::string password) {
  return WithValue(WithValue(ctx, deleteAllHeader, std::move(header)), deleteAllKey,
                   std::move(password));
}

std::string GetDeleteAllPw(const Context& ctx) { return textValue(ctx, deleteAllKey); }

std::string GetDeleteAllHeader(const Context& ctx) { return textValue(ctx, deleteAllHeader); }

std::map<std::string, std::string> ContextDataWPw(const Context& ctx) {
  return {{GetDeleteAllHeader(ctx), GetDeleteAllPw(ctx)}};
}

json::MarshalResult WhereFilter::MarshalJSON() const {
  return json::Marshal(static_cast<const Groups&>(*this));
}

Error WhereFilter::UnmarshalJSON(std::string_view data) {
  Groups groups;
  Error arrayErr = json::Unmarshal(data, groups);
  if (!arrayErr) {
    static_cast<Groups&>(*this) = std::move(groups);
    return Error();
  }
  WhereConditions obj;
  if (json::Unmarshal(data, obj)) return arrayErr;
  // Groups are alternatives and the conditions of a group all have to hold:
  // an "or" object is one group per condition, any other one group.
  Groups out;
  if (obj.OR) {
    for (ConditionField& c : obj.Conditions) out.push_back({std::move(c)});
  } else if (!obj.Conditions.empty()) {
    out.push_back(std::move(obj.Conditions));
  }
  static_cast<Groups&>(*this) = std::move(out);
  return Error();
}

}  // namespace kestrune::dataservice

namespace kestrune::apiclient {
namespace {

using Group = dataservice::DataGroupService::StubInterface;
using Interface = dataservice::DataInterfaceService::StubInterface;
using Proxy = dataservice::DataService::StubInterface;
using View = dataservice::DatasetViewService::StubInterface;
using Dataset = dataservice::DatasetService::StubInterface;

constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";
constexpr std::string_view kRequestMsg = "序列化请求数据错误";

// The data-service client's services, as the family templates take them.
auto groups(Client* c) {
  return [c] { return c->DataServiceClient->GetDataGroupServiceClient(); };
}
auto interfaces(Client* c) {
  return [c] { return c->DataServiceClient->GetDataInterfaceServiceClient(); };
}
auto proxies(Client* c) {
  return [c] { return c->DataServiceClient->GetDataServiceClient(); };
}
auto views(Client* c) {
  return [c] { return c->DataServiceClient->GetDatasetViewServiceClient(); };
}
auto datasets(Client* c) {
  return [c] { return c->DataServiceClient->GetDatasetServiceClient(); };
}

// No method of the data service checks its id.
constexpr facade::Options kUnchecked{.noKeyCheck = true};
constexpr facade::Options kUncheckedNoTimeout{.reading = facade::Reading::NoTimeoutMapping,
                                              .noKeyCheck = true};
constexpr facade::Options kNoTimeout{.reading = facade::Reading::NoTimeoutMapping};

// Create-many returning the reply's count: payload check, service client,
// encoding, project metadata, call, reply reading without a target.
template <class Accessor, class S>
CountResult createManyCount(const Context& ctx, const std::string& projectId, Payload createData,
                            Accessor&& access,
                            grpc::Status (S::*rpc)(grpc::ClientContext*, const api::CreateRequest&,
                                                   api::Response*)) {
  if (createData.Absent()) return {0, errors::New("插入数据为空")};
  auto [stub, accessErr] = facade::GetStub(access);
  if (accessErr) return {0, accessErr};
  json::MarshalResult data = facade::detail::encode(createData, kCreateMsg);
  if (data.err) return {0, data.err};
  api::CreateRequest req;
  req.set_data(std::move(data.data));
  api::Response res;
  Error callErr = facade::Invoke(facade::ProjectContext(ctx, projectId), static_cast<S&>(*stub),
                                 rpc, req, &res);
  if (Error e = facade::ReadReply(callErr, res, nullptr).err) return {0, e};
  return {res.count(), Error()};
}

// How a dataset query decodes the reply's result once the reply succeeded.
using DecodeStep = Error (*)(const std::string& data, const Target& result);

// Into a target the result is always decoded, so a reply without one
// fails; a caller who passed no target wants only the count, and the call
// that worked is not turned into a decoding failure.
Error decodeIntoTarget(const std::string& data, const Target& result) {
  if (!result) return Error();
  return result.Decode(data);
}

// The first value only, numbers exact; without a target read and dropped.
Error decodeFirstExact(const std::string& data, const Target& result) {
  if (result) return result.DecodeFirstExact(data);
  json::Value dropped;
  return Target(&dropped).DecodeFirstExact(data);
}

// A count query of a dataset or view service: encoding, service client,
// project metadata, call, reply reading without the time-out mapping, then
// decode the result by step; the reply's count.
template <class Accessor, class S>
CountResult datasetQuery(const Context& ctx, const std::string& projectId, Payload query,
                         const Target& result, DecodeStep decode, Accessor&& access,
                         grpc::Status (S::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                                api::Response*)) {
  json::MarshalResult data = facade::detail::encode(query, kQueryMsg);
  if (data.err) return {0, data.err};
  auto [stub, accessErr] = facade::GetStub(access);
  if (accessErr) return {0, accessErr};
  api::QueryRequest req;
  req.set_query(std::move(data.data));
  api::Response res;
  Error callErr = facade::Invoke(facade::ProjectContext(ctx, projectId), static_cast<S&>(*stub),
                                 rpc, req, &res);
  if (Error e = facade::ReplyErrorNoTimeout(callErr, &res)) return {0, e};
  if (Error e = decode(res.result(), result)) return {0, api::detail::decodeError(e)};
  return {res.count(), Error()};
}

// A preview of a dataset or view: payload checked by the caller, service
// client, encoding, project metadata, call, reply reading without the
// time-out mapping; the result decoded into the target when there is one,
// also when the reply carries none.
template <class Accessor, class S>
BytesResult preview(const Context& ctx, const std::string& projectId, const std::string& mode,
                    const std::string& datesetId, const std::string& viewId, Payload data,
                    const Target& result, Accessor&& access,
                    grpc::Status (S::*rpc)(grpc::ClientContext*, const dataservice::ViewPreviewReq&,
                                           api::Response*)) {
  auto [stub, accessErr] = facade::GetStub(access);
  if (accessErr) return {std::string(), accessErr};
  json::MarshalResult enc = facade::detail::encode(data, kRequestMsg);
  if (enc.err) return {std::string(), enc.err};
  dataservice::ViewPreviewReq req;
  req.set_mode(mode);
  req.set_datesetid(datesetId);
  req.set_viewid(viewId);
  req.set_data(std::move(enc.data));
  api::Response res;
  Error callErr = facade::Invoke(facade::ProjectContext(ctx, projectId), static_cast<S&>(*stub),
                                 rpc, req, &res);
  if (Error e = facade::ReplyErrorNoTimeout(callErr, &res)) return {std::string(), e};
  if (result) {
    if (Error e = result.Decode(res.result())) return {std::string(), api::detail::decodeError(e)};
  }
  return {res.result(), Error()};
}

}  // namespace

// Data groups.
CountResult Client::QueryDataGroup(const Context& ctx, const std::string& projectId, Payload query,
                                   Target result) {
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, groups(this), &Group::Query);
}
CountResult Client::CreateDataGroups(const Context& ctx, const std::string& projectId,
                                     Payload createData, Target) {
  return createManyCount(ctx, projectId, createData, groups(this), &Group::CreateMany);
}
Error Client::ReplaceDataGroup(const Context& ctx, const std::string& projectId,
                               const std::string& id, Payload createData) {
  return facade::Replace(ctx, projectId, id, createData, nullptr, kUpdateMsg, groups(this),
                         &Group::Replace, kUnchecked);
}
Error Client::UpdateDataGroup(const Context& ctx, const std::string& projectId,
                              const std::string& id, Payload createData) {
  return facade::Update(ctx, projectId, id, createData, nullptr, kUpdateMsg, groups(this),
                        &Group::Update, kUnchecked);
}
Error Client::DeleteDataGroup(const Context& ctx, const std::string& projectId,
                              const std::string& id) {
  return facade::Delete(ctx, projectId, id, nullptr, groups(this), &Group::Delete, kUnchecked);
}
CountResult Client::DeleteManyDataGroups(const Context& ctx, const std::string& projectId,
                                         Payload filter) {
  return facade::DeleteMany(ctx, projectId, filter, nullptr, kQueryMsg, groups(this),
                            &Group::DeleteMany);
}

// Data interfaces.
CountResult Client::QueryDataInterface(const Context& ctx, const std::string& projectId,
                                       Payload query, Target result) {
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, interfaces(this),
                            &Interface::Query);
}
CountResult Client::CreateDataInterfaces(const Context& ctx, const std::string& projectId,
                                         Payload createData, Target) {
  return createManyCount(ctx, projectId, createData, interfaces(this), &Interface::CreateMany);
}
Error Client::ReplaceDataInterface(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Payload createData) {
  return facade::Replace(ctx, projectId, id, createData, nullptr, kUpdateMsg, interfaces(this),
                         &Interface::Replace, kUnchecked);
}
Error Client::UpdateDataInterface(const Context& ctx, const std::string& projectId,
                                  const std::string& id, Payload createData) {
  return facade::Update(ctx, projectId, id, createData, nullptr, kUpdateMsg, interfaces(this),
                        &Interface::Update, kUnchecked);
}
Error Client::DeleteDataInterface(const Context& ctx, const std::string& projectId,
                                  const std::string& id) {
  return facade::Delete(ctx, projectId, id, nullptr, interfaces(this), &Interface::Delete,
                        kUnchecked);
}
CountResult Client::DeleteManyDataInterfaces(const Context& ctx, const std::string& projectId,
                                             Payload filter) {
  return facade::DeleteMany(ctx, projectId, filter, nullptr, kQueryMsg, interfaces(this),
                            &Interface::DeleteMany);
}

// The data-interface proxy.
dataservice::ProxyCallResult Client::DataInterfaceProxy(
    const Context& ctx, const std::string& projectId, const std::string& key,
    const std::map<std::string, json::Value>* data) {
  if (key.empty()) return {nullptr, errors::New("key为空")};
  if (data == nullptr) return {nullptr, errors::New("请求数据为空")};
  auto [stub, accessErr] = facade::GetStub(proxies(this));
  if (accessErr) return {nullptr, accessErr};
  json::MarshalResult enc = facade::detail::encode(*data, kRequestMsg);
  if (enc.err) return {nullptr, enc.err};
  dataservice::Request req;
  req.set_key(key);
  req.set_data(std::move(enc.data));
  dataservice::ProxyResponse res;
  Error callErr =
      facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, &Proxy::Proxy, req, &res);
  // The proxy's reply carries the envelope's fields: read it as one.
  api::Response envelope;
  envelope.set_status(res.status());
  envelope.set_code(res.code());
  envelope.set_info(res.info());
  envelope.set_detail(res.detail());
  if (Error e = api::detail::replyError(callErr, &envelope)) return {nullptr, e};
  auto out = std::make_unique<dataservice::ProxyResult>();
  out->Code = res.http_code();
  out->Headers.assign(res.headers().begin(), res.headers().end());
  out->Body.assign(res.result().begin(), res.result().end());
  return {std::move(out), Error()};
}

// Dataset views.
BytesResult Client::DatasetViewPreview(const Context& ctx, const std::string& projectId,
                                       const std::string& mode, const std::string& datesetId,
                                       const std::string& viewId,
                                       const dataservice::QueryParam* data, Target result) {
  if (data == nullptr) return {std::string(), errors::New("请求数据为空")};
  return preview(ctx, projectId, mode, datesetId, viewId, *data, result, views(this),
                 &View::Preview);
}
Error Client::ReplaceDatasetView(const Context& ctx, const std::string& projectId,
                                 const std::string& id, Payload datasetView) {
  return facade::Replace(ctx, projectId, id, datasetView, nullptr, kUpdateMsg, views(this),
                         &View::Replace, kUncheckedNoTimeout);
}
Error Client::CreateDatasetView(const Context& ctx, const std::string& projectId,
                                Payload datasetView, Target) {
  return facade::Create(ctx, projectId, datasetView, nullptr, kCreateMsg, views(this),
                        &View::Create, kNoTimeout);
}
CountResult Client::DeleteAllDatasetViews(const Context& ctx, const std::string& projectId) {
  return facade::DeleteAll(ctx, projectId, dataservice::ContextDataWPw(ctx), views(this),
                           &View::DeleteAll);
}
CountResult Client::QueryDatasetView(const Context& ctx, const std::string& projectId,
                                     Payload query, Target result) {
  return datasetQuery(ctx, projectId, query, result, decodeIntoTarget, views(this), &View::Query);
}

// Datasets.
BytesResult Client::DatasetPreview(const Context& ctx, const std::string& projectId,
                                   const std::string& mode, const std::string& datesetId,
                                   Payload data, Target result) {
  if (data.Absent()) return {std::string(), errors::New("请求数据为空")};
  return preview(ctx, projectId, mode, datesetId, std::string(), data, result, datasets(this),
                 &Dataset::Preview);
}
Error Client::ReplaceDatasetWhole(const Context& ctx, const std::string& projectId,
                                  const std::string& id, Payload datasetWhole) {
  // The dataset client sends its Replace as ".../ReplaceWhole".
  return facade::Replace(ctx, projectId, id, datasetWhole, nullptr, kUpdateMsg, datasets(this),
                         &Dataset::Replace, kUncheckedNoTimeout);
}
Error Client::CreateDatasetWhole(const Context& ctx, const std::string& projectId,
                                 Payload datasetWhole, Target) {
  return facade::Create(ctx, projectId, datasetWhole, nullptr, kCreateMsg, datasets(this),
                        &Dataset::CreateWhole, kNoTimeout);
}
CountResult Client::DeleteAllDatasets(const Context& ctx, const std::string& projectId) {
  return facade::DeleteAll(ctx, projectId, dataservice::ContextDataWPw(ctx), datasets(this),
                           &Dataset::DeleteAll);
}
CountResult Client::QueryDataset(const Context& ctx, const std::string& projectId, Payload query,
                                 Target result) {
  return datasetQuery(ctx, projectId, query, result, decodeIntoTarget, datasets(this),
                      &Dataset::Query);
}
CountResult Client::QueryDatasetWhole(const Context& ctx, const std::string& projectId,
                                      Payload query, Target result) {
  return datasetQuery(ctx, projectId, query, result, decodeFirstExact, datasets(this),
                      &Dataset::QueryWhole);
}

}  // namespace kestrune::apiclient
