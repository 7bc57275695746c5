// The report service's calls of the platform client: reports and report
// copies, one family method per line.
#include <string>

#include "apiclient/client.h"
#include "apiclient/facade/call.h"

namespace kestrune::apiclient {
namespace {

using Report = report::ReportService::StubInterface;
using Copy = report::ReportCopyService::StubInterface;

// The returned lambda holds c as a raw pointer, so it is valid only while the client lives; it is
// a getter, not a stub, so nothing connects until it is run.
auto reports(Client* c) {
  return [c] { return c->ReportClient->GetReportServiceClient(); };
}
auto copies(Client* c) {
  return [c] { return c->ReportClient->GetReportCopyServiceClient(); };
}

// Wrap texts passed to the facade with each payload; Update and Replace share kUpdateMsg, and Get
// and Delete take none.
constexpr std::string_view kQueryMsg = "序列化查询参数错误";
constexpr std::string_view kUpdateMsg = "序列化更新数据错误";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

}  // namespace

// ReportService.

CountResult Client::QueryReport(const Context& ctx, const std::string& projectId, Payload query,
                                Target result) {
  // Query gives a count besides filling result; both families use the same helper, differing only
  // in getter and RPC pointer.
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, reports(this),
                            &Report::Query);
}

// Get sends only the id, so no wrap text is needed.
BytesResult Client::GetReport(const Context& ctx, const std::string& projectId,
                              const std::string& id, Target result) {
  return facade::Get(ctx, projectId, id, result, reports(this), &Report::Get);
}

// BatchCreate goes through CreateMany, not Create, with the same creation wrap text as
// CreateReport.
Error Client::BatchCreateReport(const Context& ctx, const std::string& projectId,
                                Payload createData, Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, reports(this),
                            &Report::BatchCreate);
}

// Delete, like Get, carries no payload, only the id.
Error Client::DeleteReport(const Context& ctx, const std::string& projectId, const std::string& id,
                           Target result) {
  return facade::Delete(ctx, projectId, id, result, reports(this), &Report::Delete);
}

// Update and Replace take the same arguments and wrap text; only the helper and the RPC pointer
// tell them apart.
Error Client::UpdateReport(const Context& ctx, const std::string& projectId, const std::string& id,
                           Payload updateData, Target result) {
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, reports(this),
                        &Report::Update);
}

Error Client::ReplaceReport(const Context& ctx, const std::string& projectId, const std::string& id,
                            Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, reports(this),
                         &Report::Replace);
}

// The only create of a single report; it shares kCreateMsg with the batch form above.
Error Client::CreateReport(const Context& ctx, const std::string& projectId, Payload createData,
                           Target result) {
  return facade::Create(ctx, projectId, createData, result, kCreateMsg, reports(this),
                        &Report::Create);
}

// ReportCopyService.

CountResult Client::QueryReportCopy(const Context& ctx, const std::string& projectId, Payload query,
                                    Target result) {
  // copies(this) reaches the same ReportClient as reports(this), so report and copy calls share
  // one connection, made by whichever call comes first.
  return facade::CountQuery(ctx, projectId, query, result, kQueryMsg, copies(this), &Copy::Query);
}

// Same helper and wrap text as BatchCreateReport, pointed at the copy service.
Error Client::BatchCreateReportCopy(const Context& ctx, const std::string& projectId,
                                    Payload createData, Target result) {
  return facade::CreateMany(ctx, projectId, createData, result, kCreateMsg, copies(this),
                            &Copy::BatchCreate);
}

Error Client::DeleteReportCopy(const Context& ctx, const std::string& projectId,
                               const std::string& id, Target result) {
  return facade::Delete(ctx, projectId, id, result, copies(this), &Copy::Delete);
}

// Mirrors UpdateReport with the copy getter and Copy::Update.
Error Client::UpdateReportCopy(const Context& ctx, const std::string& projectId,
                               const std::string& id, Payload updateData, Target result) {
  return facade::Update(ctx, projectId, id, updateData, result, kUpdateMsg, copies(this),
                        &Copy::Update);
}

// Mirrors ReplaceReport; keep the two families' Replace pairs in step when one changes.
Error Client::ReplaceReportCopy(const Context& ctx, const std::string& projectId,
                                const std::string& id, Payload updateData, Target result) {
  return facade::Replace(ctx, projectId, id, updateData, result, kUpdateMsg, copies(this),
                         &Copy::Replace);
}

}  // namespace kestrune::apiclient
