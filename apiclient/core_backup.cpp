// The backup transfers of the facade (export, import, the upload and
// download streams of the core service's backup service) and its three
// HTTP calls (table schema query, media library upload from a URL, project
// query).
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/apicontext/apicontext.h"
#include "apiclient/apitransport/apitransport.h"
#include "apiclient/client.h"
#include "apiclient/core/client.h"
#include "apiclient/errors/errors.h"
#include "apiclient/facade/call.h"
#include "apiclient/spm/client.h"
#include "base/format.h"
#include "errors/errors.h"
#include "errors/response_error.h"
#include "logger/logger.h"

namespace kestrune::apiclient {

namespace {

using Backup = core::BackupService::StubInterface;

// Both streams move the file in chunks of at most this many bytes.
constexpr size_t kChunkSize = 1024;
// Reads in a row that deliver nothing before an upload gives up on its
// source (the rule and text of Go's io.ErrNoProgress).
constexpr int kMaxEmptyReads = 100;
constexpr const char* kNoProgress = "multiple Read calls return no data or error";

auto backupService(const Client* c) {
  return [c] { return c->CoreClient->GetBackupServiceClient(); };
}

// The backup call metadata: the project entry and the password (also when
// empty), and for a download the backup's id. The password travels only
// here; nothing logs it.
std::map<std::string, std::string> backupMetadata(const std::string& projectId,
                                                  const std::string& password) {
  std::map<std::string, std::string> md = facade::ProjectMetadata(projectId);
  md["password"] = password;
  return md;
}

// The error of a stream that could not be opened: "执行超时" when expired,
// else "请求错误: <cause>".
Error openError(const Error& cause) { return errors::NewResErrorMsg(cause, "请求错误"); }

// The synchronous C++ streams open without waiting for a connection, so a
// call that could not be placed on any instance of the service (none
// reachable, no token for it, the connection closed) shows only as its
// final status. Before the first chunk has gone through, Unavailable, or
// Canceled without the caller having cancelled, is that failure to open.
bool notOpened(const Context& callCtx, const grpc::Status& st, bool anyChunk) {
  if (anyChunk) return false;
  return st.error_code() == grpc::StatusCode::UNAVAILABLE ||
         (st.error_code() == grpc::StatusCode::CANCELLED && !callCtx.Done());
}

// Go's streams fail to open on a context already past its deadline, also
// before its timer has marked it done.
Error expiredBeforeOpen(const Context& ctx) {
  if (auto d = ctx.Deadline(); d && *d <= Clock::now())
    return StatusError(
        grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"));
  return Error();
}

// The final status of a stream as an error in Go's texts; a stream that
// failed to send but ended well reads as Go's io.EOF.
Error streamError(const Context& callCtx, const grpc::Status& st) {
  if (st.ok()) return PlainError("EOF");
  return facade::detail::callError(callCtx, Error(), &st);
}

// Go's url.QueryEscape: blanks as "+", everything but ASCII letters,
// digits and "-_.~" as %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The request target of an HTTP query: the path, then "?query=<JSON>" when
// query is present.
struct [[nodiscard]] TargetResult {
  std::string path;
  Error err;
};
TargetResult queryTarget(std::string path, const Payload& query, std::string_view encodeMsg) {
  if (query.Absent()) return {std::move(path), Error()};
  json::MarshalResult q = facade::detail::encode(query, encodeMsg);
  if (q.err) return {std::string(), q.err};
  return {std::move(path) + "?query=" + queryEscape(q.data), Error()};
}

// GET with the body {} (as JSON); the reply body decoded into result when
// given and not empty.
Error getJson(conn::RestClient& rc, const Context& ctx, std::string target, Target result) {
  conn::Request req;
  req.Method = "GET";
  req.Path = std::move(target);
  req.Body = "{}";
  req.SetHeader("Content-Type", "application/json");
  conn::ResponseResult r = rc.Do(ctx, std::move(req));
  if (r.err) return r.err;
  if (result && !r.res.Body.empty()) return result.Decode(r.res.Body);
  return Error();
}

// ctx with the project as the request header of the HTTP token stage.
Context projectHeaderContext(const Context& ctx, const std::string& projectId) {
  auto tr = std::make_shared<apitransport::Transport>();
  tr->ReqHeader["x-request-project"] = projectId.empty() ? std::string("default") : projectId;
  return apitransport::NewClientContext(ctx, tr);
}

// Go's default text form ("%v") of a value decoded into interface{}.
void appendGoValue(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::number_integer:
      out += Sprintf("%v", v.get<int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      out += Sprintf("%v", v.get<uint64_t>());
      break;
    case json::Value::value_t::number_float:
      out += Sprintf("%v", v.get<double>());
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendGoValue(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      out += "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendGoValue(out, v.at(k));
      }
      out += ']';
      break;
    }
    default:
      out += v.dump();
      break;
  }
}

std::string goValueText(const json::Value& v) {
  std::string out;
  appendGoValue(out, v);
  return out;
}

// Export and import: encoding, service client, project metadata, call,
// reply reading without a target; the result bytes as a text.
TextResult queryText(const Client* c, const Context& ctx, const std::string& projectId,
                     const Payload& query,
                     grpc::Status (Backup::*rpc)(grpc::ClientContext*, const api::QueryRequest&,
                                                 api::Response*)) {
  json::MarshalResult q = facade::detail::encode(query, "序列化查询参数为空");
  if (q.err) return {std::string(), q.err};
  auto [stub, accessErr] = facade::GetStub(backupService(c));
  if (accessErr) return {std::string(), accessErr};
  api::QueryRequest req;
  req.set_query(std::move(q.data));
  api::Response res;
  Error err = facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, rpc, req, &res);
  BytesResult r = facade::ReadReply(err, res, nullptr);
  if (r.err) return {std::string(), r.err};
  return {std::move(r.result), Error()};
}

}  // namespace

const Error& Client::EndOfInput() {
  static const Error eof = PlainError("EOF");
  return eof;
}

Client::IOResult Client::StreamSource::Read(char* buf, size_t len) {
  if (len == 0) return {0, Error()};
  in_.read(buf, static_cast<std::streamsize>(len));
  size_t n = static_cast<size_t>(in_.gcount());
  if (in_.bad()) return {n, PlainError("read error")};
  if (in_.eof()) return {n, EndOfInput()};
  if (in_.fail()) return {n, PlainError("read error")};
  return {n, Error()};
}

Client::IOResult Client::StreamSink::Write(const char* data, size_t len) {
  out_.write(data, static_cast<std::streamsize>(len));
  if (!out_) return {0, PlainError("write error")};
  return {len, Error()};
}

TextResult Client::ExportBackup(const Context& ctx, const std::string& projectId, Payload query) {
  return queryText(this, ctx, projectId, query, &Backup::Export);
}

TextResult Client::ImportBackup(const Context& ctx, const std::string& projectId, Payload query) {
  return queryText(this, ctx, projectId, query, &Backup::Import);
}

Error Client::UploadBackup(const Context& ctx, const std::string& projectId,
                           const std::string& password, int64_t size, ByteSource& r) {
  auto [stub, accessErr] = facade::GetStub(backupService(this));
  if (accessErr) return accessErr;
  Context callCtx = apicontext::GetGrpcContext(ctx, backupMetadata(projectId, password));

  if (Error e = expiredBeforeOpen(callCtx)) return openError(e);
  grpc::ClientContext cc;
  PreparedCall prepared = conn::PrepareCall(callCtx, cc);
  if (!prepared.ok()) return openError(facade::detail::callError(callCtx, prepared.error, nullptr));
  api::Response res;
  std::unique_ptr<grpc::ClientWriterInterface<core::UploadFileRequest>> stream =
      stub->Upload(&cc, &res);
  // An upload given up half-way is cancelled, so the service never takes
  // the part it got for a whole backup.
  auto abandon = [&] {
    cc.TryCancel();
    (void)stream->Finish();
  };

  std::array<char, kChunkSize> buf;
  core::UploadFileRequest chunk;
  int64_t total = 0;
  bool anyChunk = false;
  int emptyReads = 0;
  for (;;) {
    IOResult rd = r.Read(buf.data(), buf.size());
    // A caller who gave up while the source was read ends the upload here:
    // the cancelled stream may still take a send or two.
    if (callCtx.Done()) {
      cc.TryCancel();
      grpc::Status st = stream->Finish();
      return PlainError(Sprintf("grpc发送备份文件错误:%s", streamError(callCtx, st).Text()));
    }
    const bool end = rd.err == EndOfInput();
    if (rd.err && !end) {
      abandon();
      return PlainError(Sprintf("读取备份文件错误:%s", rd.err.Text()));
    }
    // The last bytes of a file often come with its end: they are sent like
    // any others. An end with nothing in it sends no chunk.
    size_t n = std::min(rd.n, buf.size());
    if (n > 0 || !end) {
      chunk.set_data(buf.data(), n);
      if (!stream->Write(chunk)) {
        grpc::Status st = stream->Finish();
        if (notOpened(callCtx, st, anyChunk)) return openError(streamError(callCtx, st));
        return PlainError(Sprintf("grpc发送备份文件错误:%s", streamError(callCtx, st).Text()));
      }
      anyChunk = true;
      total += static_cast<int64_t>(n);
    }
    if (end) {
      if (total == size) break;
      abandon();
      return PlainError(Sprintf("读取备份文件错误:%s", rd.err.Text()));
    }
    if (total == size) break;
    // A source that keeps delivering nothing, without an end, would be
    // read (and empty chunks sent) forever.
    emptyReads = n == 0 ? emptyReads + 1 : 0;
    if (emptyReads >= kMaxEmptyReads) {
      abandon();
      return PlainError(Sprintf("读取备份文件错误:%s", kNoProgress));
    }
  }

  bool closed = stream->WritesDone();
  grpc::Status st = stream->Finish();
  if (!st.ok() || !closed)
    return PlainError(Sprintf("CloseSend错误:%s", streamError(callCtx, st).Text()));
  // The service answers a backup it would not take with a false status.
  if (!res.status()) return apierrors::ParseResponse(&res);
  return Error();
}

Error Client::DownloadBackup(const Context& ctx, const std::string& projectId,
                             const std::string& id, const std::string& password, ByteSink& w) {
  auto [stub, accessErr] = facade::GetStub(backupService(this));
  if (accessErr) return accessErr;
  api::GetOrDeleteRequest req;
  req.set_id(id);
  std::map<std::string, std::string> md = backupMetadata(projectId, password);
  md["id"] = id;
  Context callCtx = apicontext::GetGrpcContext(ctx, md);

  if (Error e = expiredBeforeOpen(callCtx)) return openError(e);
  grpc::ClientContext cc;
  PreparedCall prepared = conn::PrepareCall(callCtx, cc);
  if (!prepared.ok()) return openError(facade::detail::callError(callCtx, prepared.error, nullptr));
  std::unique_ptr<grpc::ClientReaderInterface<core::DownloadFileResponse>> stream =
      stub->Download(&cc, req);

  core::DownloadFileResponse chunk;
  bool anyChunk = false;
  while (stream->Read(&chunk)) {
    anyChunk = true;
    const std::string& data = chunk.data();
    logger::Infof("数据长度:%+v", data.size());
    IOResult wr = w.Write(data.data(), data.size());
    if (wr.err) {
      cc.TryCancel();
      (void)stream->Finish();
      return errors::Wrap(wr.err, " w.Write错误");
    }
    logger::Infof("写入数据长度:%+v", wr.n);
  }
  grpc::Status st = stream->Finish();
  if (st.ok()) return Error();
  Error cause = streamError(callCtx, st);
  if (notOpened(callCtx, st, anyChunk)) return openError(cause);
  return errors::Wrap(cause, "stream.Recv错误");
}

Error Client::RestQueryTableSchema(const Context& ctx, const std::string& projectId, Payload query,
                                   Target result) {
  TargetResult target = queryTarget("/core/t/schema", query, "序列化查询参数为空");
  if (target.err) return target.err;
  auto [rc, restErr] = CoreClient->GetRestClient();
  if (restErr) return restErr;
  Error err = getJson(*rc, projectHeaderContext(ctx, projectId), std::move(target.path), result);
  return errors::NewResError(err);
}

Error Client::RestQueryProject(const Context& ctx, Payload query, Target result) {
  TargetResult target = queryTarget("/spm/project", query, "序列化查询参数错误");
  if (target.err) return target.err;
  auto [rc, restErr] = SpmClient->GetRestClient();
  if (restErr) return restErr;
  return getJson(*rc, ctx, std::move(target.path), result);
}

TextResult Client::UploadFileFromUrl(const Context& ctx, const std::string& projectId,
                                     const std::string& sourceUrl, const std::string& catalog,
                                     const std::string& filename) {
  const std::map<std::string, std::string> body{
      {"fileUrl", sourceUrl}, {"mediaLibraryPath", catalog}, {"saveFileName", filename}};
  auto [rc, restErr] = CoreClient->GetRestClient();
  if (restErr) return {std::string(), restErr};
  std::map<std::string, json::Value> reply;
  Error err = rc->Invoke(projectHeaderContext(ctx, projectId), "POST",
                         "/core/mediaLibrary/saveFileFromUrl", &body, &reply);
  if (err) return {std::string(), errors::NewResErrorMsg(err, "请求错误")};
  auto it = reply.find("url");
  if (it == reply.end()) return {std::string(), errors::New("上传媒体库成功, 但未返回文件的 url")};
  if (!it->second.is_string()) {
    return {std::string(), PlainError(Sprintf("上传媒体库成功, 但返回文件的 url 不是字符串, %+v",
                                              goValueText(it->second)))};
  }
  return {it->second.get<std::string>(), Error()};
}

}  // namespace kestrune::apiclient
