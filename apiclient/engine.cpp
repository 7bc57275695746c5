// The flow-engine facade of Client: running, resuming and failing flow jobs,
// and the schedules of flow jobs and flow logs.
#include <google/protobuf/empty.pb.h>

#include <string>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"
#include "errors/response_error.h"

namespace kestrune::apiclient {

namespace {

using Engine = engine::EngineService::StubInterface;
using JobCron = engine::FlowJobCronService::StubInterface;
using LogCron = engine::FlowLogCronService::StubInterface;

// These messages become the error text that the facade helpers use. kQueryMsg serves Query and
// DeleteMany, kUpdateMsg serves Update and Replace, and kCreateMsg serves Create and CreateMany.
// Get and Delete take no message.
constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

// Each helper returns a lambda that fetches its stub from FlowEngineClient only when
// facade::GetStub calls it, not when the lambda is built. The lambda holds the raw Client pointer,
// so it must not outlive the Client. engines goes through GetDataServiceClient, which hands out
// the EngineService stub.
auto engines(Client* c) {
  return [c] { return c->FlowEngineClient->GetDataServiceClient(); };
}
auto jobCrons(Client* c) {
  return [c] { return c->FlowEngineClient->GetFlowJobCronServiceClient(); };
}
auto logCrons(Client* c) {
  return [c] { return c->FlowEngineClient->GetFlowLogCronServiceClient(); };
}

// The flow engine takes the project exactly as the caller names it: an empty
// one is sent empty, not as "default".
Context engineContext(const Context& ctx, const std::string& projectId) {
  // Only the x-request-project header is added, carrying projectId unchanged, so an empty
  // projectId is sent as an empty header value.
  return apicontext::GetGrpcContext(ctx, {{"x-request-project", projectId}});
}

// The engine's replies carry no status envelope: a call without error is a
// success.
Error engineError(const Error& callErr) {
  // A null callErr passes through as no error. Any other error is wrapped by NewResErrorMsg with
  // one fixed flow-execution message, so callers cannot tell Run, Resume and Fail failures apart
  // by that text.
  if (!callErr) return Error();
  return errors::NewResErrorMsg(callErr, "流程执行错误");
}

// Serializes the variables to JSON. On failure it keeps the marshal error but wraps it with a
// variables message. The caller moves r.data into the request.
json::MarshalResult encodeVariables(const Variables& variables) {
  json::MarshalResult r = json::Marshal(variables);
  if (r.err) r.err = errors::Wrap(r.err, "序列化变量错误");
  return r;
}

}  // namespace

// ---- EngineService ----

RunResult Client::Run(const Context& ctx, const std::string& projectId,
                      const std::string& flowConfig, const std::string& elementB,
                      const Variables& variables) {
  // The variables are encoded before any stub is fetched, so a variables value that cannot be
  // marshalled fails without touching the connection.
  json::MarshalResult vars = encodeVariables(variables);
  if (vars.err) return {std::nullopt, vars.err};
  // A stub or connection error is returned as it is, without the engineError wrapping that only
  // call failures get.
  auto [stub, err] = facade::GetStub(engines(this));
  if (err) return {std::nullopt, err};
  engine::RunRequest req;
  req.set_projectid(projectId);
  req.set_config(flowConfig);
  req.set_element(elementB);
  req.set_variables(std::move(vars.data));
  engine::RunResponse res;
  // Unlike the cron methods below, the EngineService calls build their context here through
  // engineContext.
  Error callErr = facade::Invoke(engineContext(ctx, projectId), *stub, &Engine::Run, req, &res);
  // On a failed call the reply is dropped and the optional stays empty.
  if (callErr) return {std::nullopt, engineError(callErr)};
  // Only the job is taken from the reply.
  engine::RunResponse job;
  job.set_job(res.job());
  return {std::move(job), Error()};
}

// Resume follows the same order as Run: encode the variables, get the stub, then send. The Empty
// reply is ignored, so the result is only the call's error, wrapped by engineError.
Error Client::Resume(const Context& ctx, const std::string& projectId, const std::string& jobId,
                     const std::string& elementId, const Variables& variables) {
  json::MarshalResult vars = encodeVariables(variables);
  if (vars.err) return vars.err;
  auto [stub, err] = facade::GetStub(engines(this));
  if (err) return err;
  engine::ResumeRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_variables(std::move(vars.data));
  google::protobuf::Empty res;
  return engineError(
      facade::Invoke(engineContext(ctx, projectId), *stub, &Engine::Resume, req, &res));
}

// Fail has no variables step; errMessage is sent as given, and an empty string goes out empty.
Error Client::Fail(const Context& ctx, const std::string& projectId, const std::string& jobId,
                   const std::string& elementId, const std::string& errMessage) {
  auto [stub, err] = facade::GetStub(engines(this));
  if (err) return err;
  engine::FailRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_errormessage(errMessage);
  google::protobuf::Empty res;
  return engineError(
      facade::Invoke(engineContext(ctx, projectId), *stub, &Engine::Fail, req, &res));
}

// ---- FlowJobCronService ----

Error Client::QueryFlowJobCron(const Context& ctx, const std::string& projectId, Payload query,
                               Target result) {
  // The cron methods hand the raw ctx and projectId to the facade helpers instead of using
  // engineContext. How the project header is set for them is left to the facade.
  return facade::Query(ctx, projectId, query, result, kQueryMsg, jobCrons(this), &JobCron::Query);
}
// Get takes no error message and returns the reply bytes together with any error.
BytesResult Client::GetFlowJobCron(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, jobCrons(this), &JobCron::Get);
}
Error Client::DeleteFlowJobCron(const Context& ctx, const std::string& projectId,
                                const std::string& id) {
  // A nullptr target means the Delete reply is not decoded into anything.
  return facade::Delete(ctx, projectId, id, nullptr, jobCrons(this), &JobCron::Delete);
}
Error Client::UpdateFlowJobCron(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData) {
  // As with Delete, nullptr drops the Update reply; updateData is encoded under kUpdateMsg.
  return facade::Update(ctx, projectId, id, updateData, nullptr, kUpdateMsg, jobCrons(this),
                        &JobCron::Update);
}
Error Client::ReplaceFlowJobCron(const Context& ctx, const std::string& projectId,
                                 const std::string& id, Payload updateData) {
  // Replace exists only for job crons; the log-cron section below has no Replace.
  return facade::Replace(ctx, projectId, id, updateData, nullptr, kUpdateMsg, jobCrons(this),
                         &JobCron::Replace);
}
Error Client::CreateFlowJobCron(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, jobCrons(this),
                        &JobCron::Create);
}
Error Client::CreateManyFlowJobCron(const Context& ctx, const std::string& projectId,
                                    Payload createData, Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, jobCrons(this),
                            &JobCron::CreateMany);
}
// DeleteMany encodes its filter under kQueryMsg, as Query does, and returns a count instead of
// filling a target.
CountResult Client::DeleteManyFlowJobCron(const Context& ctx, const std::string& projectId,
                                          Payload query) {
  return facade::DeleteMany(ctx, projectId, query, nullptr, kQueryMsg, jobCrons(this),
                            &JobCron::DeleteMany);
}

// ---- FlowLogCronService ----

Error Client::QueryFlowLogCron(const Context& ctx, const std::string& projectId, Payload query,
                               Target result) {
  // The log-cron methods mirror the job-cron ones through logCrons, apart from the missing
  // Replace.
  return facade::Query(ctx, projectId, query, result, kQueryMsg, logCrons(this), &LogCron::Query);
}
BytesResult Client::GetFlowLogCron(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, logCrons(this), &LogCron::Get);
}
Error Client::DeleteFlowLogCron(const Context& ctx, const std::string& projectId,
                                const std::string& id) {
  return facade::Delete(ctx, projectId, id, nullptr, logCrons(this), &LogCron::Delete);
}
Error Client::UpdateFlowLogCron(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData) {
  return facade::Update(ctx, projectId, id, updateData, nullptr, kUpdateMsg, logCrons(this),
                        &LogCron::Update);
}
Error Client::CreateFlowLogCron(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, logCrons(this),
                        &LogCron::Create);
}
Error Client::CreateManyFlowLogCron(const Context& ctx, const std::string& projectId,
                                    Payload createData, Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, logCrons(this),
                            &LogCron::CreateMany);
}
CountResult Client::DeleteManyFlowLogCron(const Context& ctx, const std::string& projectId,
                                          Payload query) {
  return facade::DeleteMany(ctx, projectId, query, nullptr, kQueryMsg, logCrons(this),
                            &LogCron::DeleteMany);
}

}  // namespace kestrune::apiclient
