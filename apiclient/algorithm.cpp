// The algorithm services' calls of the platform client: one run by an
// algorithm's id (AlgorithmService) and the local-algorithm records
// (LocalAlgorithmService), whose update and create calls return the JSON
// encoder's error as it is.
#include "apiclient/algorithm/client.h"
#include "apiclient/client.h"
#include "apiclient/facade/call.h"

namespace kestrune::apiclient {
namespace {

using Algorithm = algorithm::AlgorithmService::StubInterface;
using Local = algorithm::LocalAlgorithmService::StubInterface;

// Only GetLocalAlgorithm passes these options; every other call here leaves the facade's defaults
// in place.
constexpr facade::Options kPlainKeyError{.plainKeyError = true};

}  // namespace

// Fetches the stub before looking at the payload, so an unavailable client is reported even for
// absent data. Then it encodes data into the request and reads the api::Response envelope without
// decoding the result.
BytesResult Client::AlgorithmRunById(const Context& ctx, const std::string& projectId,
                                     const std::string& id, Payload data) {
  auto [stub, accessErr] =
      facade::GetStub([this] { return AlgorithmClient->GetAlgorithmServiceClient(); });
  // An access error ends the call with empty bytes and that error; nothing is encoded or sent.
  if (accessErr) return {std::string(), accessErr};
  // One plain message for a missing and for an unencodable value; the
  // encoder's own error is not kept.
  if (data.Absent()) return {std::string(), PlainError("数据为空")};
  json::MarshalResult encoded = data.Encode();
  if (encoded.err) return {std::string(), PlainError("数据为空")};
  algorithm::ClientRunByIdRequest req;
  req.set_id(id);
  // The encoded bytes are moved into the request, so encoded.data is not read again.
  req.set_data(std::move(encoded.data));
  api::Response res;
  // Runs under a context carrying projectId and uses the unary Algorithm::Run, not the RunStream
  // procedure.
  Error callErr =
      facade::Invoke(facade::ProjectContext(ctx, projectId), *stub, &Algorithm::Run, req, &res);
  // A null target, so the result bytes come back undecoded.
  return facade::ReadReply(callErr, res, nullptr);
}

// Passes "序列化查询参数为空" as its message, while DeleteManyLocalAlgorithm passes "序列化查询参数错误". Like every
// local-algorithm call, it hands the facade a lambda, so the stub is fetched only when the facade
// calls it.
Error Client::QueryLocalAlgorithm(const Context& ctx, const std::string& projectId, Payload query,
                                  Target result) {
  return facade::Query(
      ctx, projectId, query, result, "序列化查询参数为空",
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::Query);
}

BytesResult Client::GetLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                      const std::string& id, Target result) {
  return facade::Get(
      ctx, projectId, id, result, [this] { return AlgorithmClient->GetLocalAlgorithmClient(); },
      &Local::Get, kPlainKeyError);
}

Error Client::DeleteLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                   const std::string& id) {
  return facade::Delete(
      ctx, projectId, id, nullptr, [this] { return AlgorithmClient->GetLocalAlgorithmClient(); },
      &Local::Delete);
}

// Same arguments as ReplaceLocalAlgorithm; only the facade function and the stub method differ.
Error Client::UpdateLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                   const std::string& id, Payload updateData) {
  return facade::Update(
      ctx, projectId, id, updateData, nullptr, facade::kEncoderErrorUnchanged,
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::Update);
}

Error Client::ReplaceLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                    const std::string& id, Payload updateData) {
  return facade::Replace(
      ctx, projectId, id, updateData, nullptr, facade::kEncoderErrorUnchanged,
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::Replace);
}

// Create and CreateMany take a Target and pass it through; Update and Replace take none.
Error Client::CreateLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                   Payload createData, Target result) {
  return facade::Create(
      ctx, projectId, createData, result, facade::kEncoderErrorUnchanged,
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::Create);
}

Error Client::CreateManyLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                       Payload createData, Target result) {
  return facade::CreateMany(
      ctx, projectId, createData, result, facade::kEncoderErrorUnchanged,
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::CreateMany);
}

// The one local-algorithm call here that returns a CountResult instead of an Error.
CountResult Client::DeleteManyLocalAlgorithm(const Context& ctx, const std::string& projectId,
                                             Payload query) {
  return facade::DeleteMany(
      ctx, projectId, query, nullptr, "序列化查询参数错误",
      [this] { return AlgorithmClient->GetLocalAlgorithmClient(); }, &Local::DeleteMany);
}

}  // namespace kestrune::apiclient
