// The live service's call of the platform client: pulling an RTSP stream.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {

using Live = live::LiveService::StubInterface;

TextResult Client::RtspPull(const Context& ctx, const std::string& projectId, Payload createData) {
  if (createData.Absent()) return {std::string(), errors::New("插入数据为空")};
  auto [stub, accessErr] = facade::GetStub([this] { return LiveClient->GetLiveServiceClient(); });
  if (accessErr) return {std::string(), accessErr};
  json::MarshalResult data = createData.Encode();
  if (data.err) return {std::string(), errors::Wrap(data.err, "序列化插入数据错误")};
  api::CreateRequest req;
  req.set_data(std::move(data.data));
  api::Response res;
  Error callErr =
      facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, &Live::Create, req, &res);
  BytesResult read = facade::ReadReply(callErr, res, nullptr);
  if (read.err) return {std::string(), read.err};
  // The result is the pulled stream's path as the service gives it.
  if (read.result.empty()) return {std::string(), errors::New("result中path为空")};
  return {std::move(read.result), Error()};
}

}  // namespace kestrune::apiclient
