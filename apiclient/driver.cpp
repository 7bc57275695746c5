// The driver facade of Client: commands, tag writes and proxied HTTP requests
// to drivers, driver instances, and the schedules of driver events and
// instructions.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {

namespace {

using Driver = driver::DriverService::StubInterface;
using Instance = driver::DriverInstanceService::StubInterface;
// The instruction schedules are handed out through the same interface as the
// event schedules; their calls still go to DriverInstructCronService.
using Cron = driver::DriverEventCronService::StubInterface;

// The accessors of the driver client's services, as the family templates
// take them.
auto drivers(Client* c) {
  // Each accessor captures the Client pointer and reads DriverClient only when a facade template
  // invokes it. Building the lambda therefore touches nothing on the driver client, and every call
  // looks the service client up afresh.
  return [c] { return c->DriverClient->GetDriverServiceClient(); };
}
auto instances(Client* c) {
  return [c] { return c->DriverClient->GetDriverInstanceServiceClient(); };
}
auto eventCrons(Client* c) {
  return [c] { return c->DriverClient->GetDriverEventCronServiceClient(); };
}
auto instructCrons(Client* c) {
  return [c] { return c->DriverClient->GetDriverInstructCronServiceClient(); };
}

// These messages wrap encoder failures. The query one serves Query and DeleteMany filters. The
// update one serves Update, Replace, ChangeCommand and both tag writes. The create one serves
// Create, CreateMany and BatchCommand.
constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

// One call of the driver service's own procedures with the project metadata,
// its reply read as an update or create call reads it. These procedures
// obtain the service client before they check and encode their data.
template <class Req>
Error driverCall(const Context& ctx, const std::string& projectId, const Req& req,
                 grpc::Status (Driver::*rpc)(grpc::ClientContext*, const Req&, api::Response*),
                 Driver& stub, Target result) {
  // Only Invoke fills this reply. ReadReply then receives it together with callErr and result.
  api::Response res;
  // ProjectContext builds the outgoing call context from ctx and projectId, so the project travels
  // as call metadata rather than inside req.
  Error callErr = facade::Invoke(facade::ProjectContext(ctx, projectId), stub, rpc, req, &res);
  // Only the err member of what ReadReply returns is passed back, so callers of driverCall get
  // nothing else from it.
  return facade::ReadReply(callErr, res, result).err;
}

// A tag-write record as the data of a create request: a null record is
// "更新数据为空".
template <class Record>
Error writeTag(Driver* stub, const Context& ctx, const std::string& projectId, const Record* data,
               Target result,
               grpc::Status (Driver::*rpc)(grpc::ClientContext*, const api::CreateRequest&,
                                           api::Response*)) {
  // The null check comes first, so a null record never reaches Marshal and no request is built.
  if (data == nullptr) return errors::New("更新数据为空");
  // The whole record is serialised into the data of a CreateRequest that carries no id, which lets
  // WriteTag and BatchWriteTag share this path.
  json::MarshalResult enc = json::Marshal(*data);
  if (enc.err) return errors::Wrap(enc.err, std::string(kUpdateMsg));
  api::CreateRequest req;
  req.set_data(std::move(enc.data));
  // The stub is passed by reference, so the caller's stub must outlive this call; both callers
  // keep it in a local for exactly that.
  return driverCall(ctx, projectId, req, rpc, *stub, result);
}

}  // namespace

// ---- DriverService ----

Error Client::BatchCommand(const Context& ctx, const std::string& projectId, Payload data,
                           Target result) {
  // BatchCommand reuses the generic create path on the driver service, wrapping encode failures
  // with the create message.
  return facade::Create(ctx, projectId, data, result, kCreateMsg, drivers(this),
                        &Driver::BatchCommand);
}

Error Client::ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                            Payload data, Target result) {
  // If both the client lookup fails and the data is absent, the caller sees only the GetStub
  // error.
  auto [stub, err] = facade::GetStub(drivers(this));
  if (err) return err;
  // Absent data is refused before Encode, so Encode runs only on a present payload.
  if (data.Absent()) return errors::New("更新数据为空");
  json::MarshalResult enc = data.Encode();
  if (enc.err) return errors::Wrap(enc.err, std::string(kUpdateMsg));
  api::UpdateRequest req;
  // The command is addressed by id, and its new content travels separately as the encoded data.
  req.set_id(id);
  req.set_data(std::move(enc.data));
  return driverCall(ctx, projectId, req, &Driver::ChangeCommand, *stub, result);
}

Error Client::DriverWriteTag(const Context& ctx, const std::string& projectId,
                             const apiclient::DriverWriteTag* data, Target result) {
  // The stub is fetched here rather than in writeTag. That way writeTag only holds a non-owning
  // pointer while this local keeps the stub alive.
  auto [stub, err] = facade::GetStub(drivers(this));
  if (err) return err;
  return writeTag(stub.get(), ctx, projectId, data, result, &Driver::WriteTag);
}

Error Client::DriverBatchWriteTag(const Context& ctx, const std::string& projectId,
                                  const apiclient::DriverBatchWriteTag* data, Target result) {
  auto [stub, err] = facade::GetStub(drivers(this));
  if (err) return err;
  return writeTag(stub.get(), ctx, projectId, data, result, &Driver::BatchWriteTag);
}

Error Client::HttpProxy(const Context& ctx, const std::string& projectId, const std::string& typeId,
                        const std::string& groupId, Payload headers, Payload data, Target result) {
  auto [stub, err] = facade::GetStub(drivers(this));
  if (err) return err;
  // Absent body data is refused before the headers are looked at. A request with absent data and
  // unencodable headers therefore reports the data error.
  if (data.Absent()) return errors::New("序列化数据错误");
  std::string headerBytes;
  // Headers are optional. When they are absent, headerBytes stays an empty string and is sent as
  // such.
  if (!headers.Absent()) {
    json::MarshalResult h = headers.Encode();
    // A headers encode failure returns a new error that does not carry the encoder's cause, while
    // a body failure below is wrapped with its cause.
    if (h.err) return errors::New("headers序列化失败");
    headerBytes = std::move(h.data);
  }
  json::MarshalResult body = data.Encode();
  if (body.err) return errors::Wrap(body.err, "序列化请求数据错误");
  driver::ClientHttpProxyRequest req;
  // The request names the same project as the metadata, "default" included.
  req.set_projectid(facade::ProjectMetadata(projectId).at("x-request-project"));
  // typeId and groupId pass through unchecked, so empty strings are sent as they are.
  req.set_type(typeId);
  req.set_groupid(groupId);
  req.set_headers(std::move(headerBytes));
  req.set_data(std::move(body.data));
  return driverCall(ctx, projectId, req, &Driver::HttpProxy, *stub, result);
}

// ---- DriverInstanceService ----

Error Client::QueryDriverInstance(const Context& ctx, const std::string& projectId, Payload query,
                                  Target result) {
  // Every instance method hands the facade the same accessor, so each looks the instance service
  // client up at call time.
  return facade::Query(ctx, projectId, query, result, kQueryMsg, instances(this), &Instance::Query);
}
// Get alone returns the BytesResult that facade::Get yields rather than a bare Error.
BytesResult Client::GetDriverInstance(const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, instances(this), &Instance::Get);
}
Error Client::DeleteDriverInstance(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  // The instance delete keeps a result target, whereas the schedule deletes pass nullptr.
  return facade::Delete(ctx, projectId, id, result, instances(this), &Instance::Delete);
}
Error Client::UpdateDriverInstance(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Payload updateData, Target result) {
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, instances(this),
                        &Instance::Update);
}
// Replace differs from Update only in the stub method it invokes. Both wrap encode failures with
// the update message.
Error Client::ReplaceDriverInstance(const Context& ctx, const std::string& projectId,
                                    const std::string& id, Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, instances(this),
                         &Instance::Replace);
}
Error Client::CreateDriverInstance(const Context& ctx, const std::string& projectId,
                                   Payload createData, Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, instances(this),
                        &Instance::Create);
}

// ---- DriverEventCronService ----

Error Client::QueryDriverEventCron(const Context& ctx, const std::string& projectId, Payload query,
                                   Target result) {
  return facade::Query(ctx, projectId, query, result, kQueryMsg, eventCrons(this), &Cron::Query);
}
BytesResult Client::GetDriverEventCron(const Context& ctx, const std::string& projectId,
                                       const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, eventCrons(this), &Cron::Get);
}
// Schedule delete, update and replace take no Target, so nullptr is handed to the facade in its
// place.
Error Client::DeleteDriverEventCron(const Context& ctx, const std::string& projectId,
                                    const std::string& id) {
  return facade::Delete(ctx, projectId, id, nullptr, eventCrons(this), &Cron::Delete);
}
Error Client::UpdateDriverEventCron(const Context& ctx, const std::string& projectId,
                                    const std::string& id, Payload updateData) {
  return facade::Update(ctx, projectId, id, updateData, nullptr, kUpdateMsg, eventCrons(this),
                        &Cron::Update);
}
Error Client::ReplaceDriverEventCron(const Context& ctx, const std::string& projectId,
                                     const std::string& id, Payload updateData) {
  return facade::Replace(ctx, projectId, id, updateData, nullptr, kUpdateMsg, eventCrons(this),
                         &Cron::Replace);
}
Error Client::CreateDriverEventCron(const Context& ctx, const std::string& projectId,
                                    Payload createData, Target result) {
  // Create and CreateMany still take a Target, unlike the other schedule writes in this group.
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, eventCrons(this),
                        &Cron::Create);
}
Error Client::CreateManyDriverEventCron(const Context& ctx, const std::string& projectId,
                                        Payload createData, Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, eventCrons(this),
                            &Cron::CreateMany);
}
// DeleteMany reports through a CountResult and passes nullptr for the target, so the caller gets
// only the count and error the facade returns.
CountResult Client::DeleteManyDriverEventCron(const Context& ctx, const std::string& projectId,
                                              Payload query) {
  return facade::DeleteMany(ctx, projectId, query, nullptr, kQueryMsg, eventCrons(this),
                            &Cron::DeleteMany);
}

// ---- DriverInstructCronService ----

Error Client::QueryDriverInstructCron(const Context& ctx, const std::string& projectId,
                                      Payload query, Target result) {
  // Each method in this group mirrors its event-schedule counterpart argument for argument. The
  // only difference is the accessor passed in.
  return facade::Query(ctx, projectId, query, result, kQueryMsg, instructCrons(this), &Cron::Query);
}
BytesResult Client::GetDriverInstructCron(const Context& ctx, const std::string& projectId,
                                          const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, instructCrons(this), &Cron::Get);
}
Error Client::DeleteDriverInstructCron(const Context& ctx, const std::string& projectId,
                                       const std::string& id) {
  // Like the event-schedule delete, this passes nullptr, so no reply data is read into a target.
  return facade::Delete(ctx, projectId, id, nullptr, instructCrons(this), &Cron::Delete);
}
// The one schedule update whose reply is read without the time-out mapping:
// an expired call reports its cause under "请求错误".
Error Client::UpdateDriverInstructCron(const Context& ctx, const std::string& projectId,
                                       const std::string& id, Payload updateData) {
  return facade::Update(ctx, projectId, id, updateData, nullptr, kUpdateMsg, instructCrons(this),
                        &Cron::Update, {.reading = facade::Reading::NoTimeoutMapping});
}
Error Client::ReplaceDriverInstructCron(const Context& ctx, const std::string& projectId,
                                        const std::string& id, Payload updateData) {
  // Replace keeps the default reading. An expired replace and an expired update of the same
  // instruction schedule therefore report their failure differently.
  return facade::Replace(ctx, projectId, id, updateData, nullptr, kUpdateMsg, instructCrons(this),
                         &Cron::Replace);
}
Error Client::CreateDriverInstructCron(const Context& ctx, const std::string& projectId,
                                       Payload createData, Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, instructCrons(this),
                        &Cron::Create);
}
Error Client::CreateManyDriverInstructCron(const Context& ctx, const std::string& projectId,
                                           Payload createData, Target result) {
  // CreateMany encodes the whole payload as one request's data, exactly as its event-schedule
  // counterpart does.
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, instructCrons(this),
                            &Cron::CreateMany);
}
CountResult Client::DeleteManyDriverInstructCron(const Context& ctx, const std::string& projectId,
                                                 Payload query) {
  // The filter is wrapped with the query message on an encode failure, as in the event-schedule
  // version.
  return facade::DeleteMany(ctx, projectId, query, nullptr, kQueryMsg, instructCrons(this),
                            &Cron::DeleteMany);
}

}  // namespace kestrune::apiclient
