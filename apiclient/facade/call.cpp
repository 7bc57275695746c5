#include "apiclient/facade/call.h"

#include "apiclient/api/parse_res.h"
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/errors/errors.h"

namespace kestrune::apiclient::facade {

std::map<std::string, std::string> ProjectMetadata(const std::string& projectId) {
  return {{"x-request-project", projectId.empty() ? std::string("default") : projectId}};
}

Context ProjectContext(const Context& ctx, const std::string& projectId) {
  return apicontext::GetGrpcContext(ctx, ProjectMetadata(projectId));
}

Context TokenContext(const Context& ctx, const std::string& projectId, const std::string& token) {
  std::map<std::string, std::string> md = ProjectMetadata(projectId);
  md["authorization"] = token;
  return apicontext::GetGrpcContext(ctx, md);
}

namespace {

BytesResult decodeResult(const api::Response& res, const Target& result) {
  if (result && !res.result().empty()) {
    if (Error e = result.Decode(res.result())) return {std::string(), api::detail::decodeError(e)};
  }
  return {res.result(), Error()};
}

// Go's gRPC reports a call whose context ended as a status made from the
// context's error; keep those texts so that "请求错误: ..." reads the same.
// A context past its deadline has ended even before the deadline timer has
// marked it: gRPC's own timer for the same deadline may end the call first,
// and its "Deadline Exceeded" must not show through.
Error contextStatus(const Context& ctx) {
  Error e = ctx.Err();
  if (auto d = ctx.Deadline(); !e && d && *d <= Clock::now()) e = DeadlineExceeded();
  if (errors::Is(e, DeadlineExceeded()))
    return StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, e.Text()));
  if (errors::Is(e, Canceled()))
    return StatusError(grpc::Status(grpc::StatusCode::CANCELLED, e.Text()));
  return Error();
}

}  // namespace

BytesResult ReadReply(const Error& callErr, const api::Response& res, Target result) {
  if (Error e = api::detail::replyError(callErr, &res)) return {std::string(), e};
  return decodeResult(res, result);
}

Error ReplyErrorNoTimeout(const Error& callErr, const api::Response* res) {
  if (callErr) return errors::Wrap(callErr, "请求错误");
  if (res == nullptr || !res->status()) return apierrors::ParseResponse(res);
  return Error();
}

BytesResult ReadReplyNoTimeout(const Error& callErr, const api::Response& res, Target result) {
  if (Error e = ReplyErrorNoTimeout(callErr, &res)) return {std::string(), e};
  return decodeResult(res, result);
}

namespace detail {

Error callError(const Context& ctx, const Error& prepareErr, const grpc::Status* st) {
  if (prepareErr) {
    if (Error e = contextStatus(ctx)) return e;
    return prepareErr;
  }
  if (st->error_code() == grpc::StatusCode::CANCELLED ||
      st->error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (Error e = contextStatus(ctx)) return e;
  }
  return StatusError(*st);
}

Error encodeError(const Error& err, std::string_view message) {
  if (message.empty()) return err;
  return errors::Wrap(err, std::string(message));
}

Error keyError(const Options& opt) {
  if (opt.plainKeyError) return PlainError("id为空");
  return errors::New("id为空");
}

Error emptyStub() { return errors::New("客户端是空"); }

}  // namespace detail
}  // namespace kestrune::apiclient::facade
