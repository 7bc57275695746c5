// The table-data calls of the facade: the records of one table of the core
// service, by table name (or id), each with a "ByDB" twin. The requests are
// the table-keyed messages of the core schema, and the checks come in an
// order of their own per method, so the methods spell out their steps with
// the pieces of the call pattern instead of using the generic families.
#include "apiclient/client.h"
#include "apiclient/core/client.h"
#include "apiclient/facade/call.h"
#include "errors/errors.h"

namespace kestrune::apiclient {

namespace {

using TableData = core::TableDataService::StubInterface;
// Rpc<Req> names a stub method by member pointer, so each public method passes something like
// &TableData::Query and the helpers invoke it through facade::Invoke. Every table-data RPC used
// here replies with api::Response, which is what lets the single call template serve every request
// type.
template <class Req>
using Rpc = grpc::Status (TableData::*)(grpc::ClientContext*, const Req&, api::Response*);

// kQueryMsg is the message handed to encode for query payloads, and it is shared by queryTable,
// deleteMany, UpdateManyTableData and FindTableDataDeptByDeptIDs, so an encoding failure reads the
// same from each of them.
constexpr std::string_view kQueryMsg = "序列化查询参数为空";
constexpr std::string_view kUpdateMsg = "序列化更新数据为空";
constexpr std::string_view kCreateMsg = "序列化插入数据错误";

// Each call builds a new error. The empty-table text here matches the literal that QueryTableData
// and QueryTableDataByDB pass to queryTable, so name-based queries report the same message as the
// other table checks.
Error noTable() { return errors::New("表为空"); }
Error noId() { return errors::New("id为空"); }

// [[nodiscard]] turns an ignored lookup into a compiler warning. Callers unpack stub and err with
// structured bindings and must test err before dereferencing stub.
struct [[nodiscard]] StubOrError {
  std::shared_ptr<TableData> stub;
  Error err;
};

// The getter sits inside a lambda, so facade::GetStub decides when the core client's table-data
// service is fetched. The pair is repacked into StubOrError so callers can bind it by name.
StubOrError tableService(const Client* c) {
  auto [stub, err] = facade::GetStub([c] { return c->CoreClient->GetTableDataServiceClient(); });
  return {stub, err};
}

// Reply keeps the decoded reply and the server's count together, so the query helpers can return
// both and the other helpers can keep only read.
struct [[nodiscard]] Reply {
  BytesResult read;
  int64_t count = 0;  // the reply's count when read.err is empty
};

// Project metadata, the call, and the reply reading into result.
template <class Req>
Reply call(const Context& ctx, const std::string& projectId, TableData& stub, Rpc<Req> rpc,
           const Req& req, Target result) {
  api::Response res;
  // The project id is not a request field; it travels on a context that facade::ProjectContext
  // derives from ctx. Invoke turns the RPC outcome into err.
  Error err = facade::Invoke(facade::ProjectContext(ctx, projectId), stub, rpc, req, &res);
  // ReadReply receives the call error as well as the response, so a failed call and a failed
  // decode both end up in read.err.
  Reply r{facade::ReadReply(err, res, result)};
  // count is copied only on success, so any failing call reports a count of 0 from the default
  // initializer.
  if (!r.read.err) r.count = res.count();
  return r;
}

// The table queries: table check, service client, encoding, call.
CountResult queryTable(const Client* c, const Context& ctx, const std::string& projectId,
                       const std::string& table, const char* emptyTableMsg, Payload query,
                       Target result, Rpc<core::QueryDataRequest> rpc) {
  // emptyTableMsg lets the by-table-id query report its own text. An empty table returns count 0
  // before any stub is fetched.
  if (table.empty()) return {0, errors::New(emptyTableMsg)};
  auto [stub, accessErr] = tableService(c);
  if (accessErr) return {0, accessErr};
  // Encoding comes after the stub lookup. A client without a table-data service therefore reports
  // the access error even when the query would also fail to encode.
  json::MarshalResult q = facade::detail::encode(query, kQueryMsg);
  if (q.err) return {0, q.err};
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(std::move(q.data));
  // On any failure inside call, r.count is still 0, so callers get {0, err}.
  Reply r = call(ctx, projectId, *stub, rpc, req, result);
  return {r.count, r.read.err};
}

// One record: table check, id check, service client, call.
BytesResult oneRecord(const Client* c, const Context& ctx, const std::string& projectId,
                      const std::string& table, const std::string& id, Target result,
                      Rpc<core::GetOrDeleteDataRequest> rpc) {
  // The table is checked before the id, so a call with both empty reports the table error. Every
  // early exit returns empty bytes with the error.
  if (table.empty()) return {std::string(), noTable()};
  if (id.empty()) return {std::string(), noId()};
  auto [stub, accessErr] = tableService(c);
  if (accessErr) return {std::string(), accessErr};
  core::GetOrDeleteDataRequest req;
  req.set_table(table);
  req.set_id(id);
  // Only the decoded reply goes back. The count is dropped for single-record calls.
  return call(ctx, projectId, *stub, rpc, req, result).read;
}

// The many-deletes: encoding, table check, service client, call.
Error deleteMany(const Client* c, const Context& ctx, const std::string& projectId,
                 const std::string& table, Payload query, Target result,
                 Rpc<core::QueryDataRequest> rpc) {
  // Unlike queryTable, encoding comes before the table check. A query that cannot be encoded, sent
  // with an empty table, reports the encoding error rather than noTable.
  json::MarshalResult q = facade::detail::encode(query, kQueryMsg);
  if (q.err) return q.err;
  if (table.empty()) return noTable();
  auto [stub, accessErr] = tableService(c);
  if (accessErr) return accessErr;
  core::QueryDataRequest req;
  req.set_table(table);
  req.set_query(std::move(q.data));
  return call(ctx, projectId, *stub, rpc, req, result).read.err;
}

// Updates (table, data, id) and replaces (data, table, id); then service
// client, encoding, call. closeRequire is false for the "ByDB" twins.
enum class Order { Update, Replace };
// order only moves the table check relative to the data check. With an empty table and absent
// data, Update reports noTable and Replace reports the absent-data error. The id check follows
// both in either order.
Error updateRecord(const Client* c, const Context& ctx, const std::string& projectId, Order order,
                   const std::string& table, const std::string& id, bool closeRequire,
                   Payload updateData, Target result, Rpc<core::UpdateDataRequest> rpc) {
  if (order == Order::Update && table.empty()) return noTable();
  // Absent() is tested before the stub is fetched. A payload that is present but cannot be encoded
  // fails only later, after the stub lookup succeeds.
  if (updateData.Absent()) return errors::New("更新数据为空");
  if (order == Order::Replace && table.empty()) return noTable();
  if (id.empty()) return noId();
  auto [stub, accessErr] = tableService(c);
  if (accessErr) return accessErr;
  json::MarshalResult data = facade::detail::encode(updateData, kUpdateMsg);
  if (data.err) return data.err;
  core::UpdateDataRequest req;
  req.set_table(table);
  req.set_id(id);
  req.set_data(std::move(data.data));
  // closeRequire is forwarded as given; the ByDB wrappers always pass false.
  req.set_closerequire(closeRequire);
  return call(ctx, projectId, *stub, rpc, req, result).read.err;
}

// Creates and create-manys: table, data, service client, encoding, call.
Error createRecords(const Client* c, const Context& ctx, const std::string& projectId,
                    const std::string& table, bool closeRequire, Payload createData, Target result,
                    Rpc<core::CreateDataRequest> rpc) {
  // The same helper serves single creates and create-manys, so the shape of createData is left to
  // the encoder and the server. Only the table and the data's presence are checked.
  if (table.empty()) return noTable();
  if (createData.Absent()) return errors::New("插入数据为空");
  auto [stub, accessErr] = tableService(c);
  if (accessErr) return accessErr;
  // A failure here returns kCreateMsg, a different text from the absent-data error above.
  json::MarshalResult data = facade::detail::encode(createData, kCreateMsg);
  if (data.err) return data.err;
  core::CreateDataRequest req;
  req.set_table(table);
  req.set_data(std::move(data.data));
  req.set_closerequire(closeRequire);
  return call(ctx, projectId, *stub, rpc, req, result).read.err;
}

}  // namespace

CountResult Client::QueryTableData(const Context& ctx, const std::string& projectId,
                                   const std::string& tableName, Payload query, Target result) {
  // Calls &TableData::Query and returns the server's count with any error.
  return queryTable(this, ctx, projectId, tableName, "表为空", query, result, &TableData::Query);
}

CountResult Client::QueryTableDataByDB(const Context& ctx, const std::string& projectId,
                                       const std::string& tableName, Payload query, Target result) {
  // Same checks and request as QueryTableData; only the stub method differs.
  return queryTable(this, ctx, projectId, tableName, "表为空", query, result,
                    &TableData::QueryByDB);
}

Error Client::QueryTableDataByTableId(const Context& ctx, const std::string& projectId,
                                      const std::string& tableId, Payload query, Target result) {
  // The table id goes into the request's table field and is checked for emptiness with its own
  // message. The count is discarded and only the error is returned.
  return queryTable(this, ctx, projectId, tableId, "记录id为空", query, result,
                    &TableData::QueryByTableId)
      .err;
}

BytesResult Client::GetTableData(const Context& ctx, const std::string& projectId,
                                 const std::string& tableName, const std::string& id,
                                 Target result) {
  // Returns the decoded bytes together with any error from the table check, id check, lookup or
  // call.
  return oneRecord(this, ctx, projectId, tableName, id, result, &TableData::Get);
}

BytesResult Client::GetTableDataByDB(const Context& ctx, const std::string& projectId,
                                     const std::string& tableName, const std::string& id,
                                     Target result) {
  return oneRecord(this, ctx, projectId, tableName, id, result, &TableData::GetByDB);
}

Error Client::DeleteTableData(const Context& ctx, const std::string& projectId,
                              const std::string& tableName, const std::string& id, Target result) {
  // Delete goes through oneRecord, so the reply is still decoded into result even though only the
  // error is returned.
  return oneRecord(this, ctx, projectId, tableName, id, result, &TableData::Delete).err;
}

Error Client::DeleteTableDataByDB(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, const std::string& id,
                                  Target result) {
  // Same path as DeleteTableData; only the stub method differs.
  return oneRecord(this, ctx, projectId, tableName, id, result, &TableData::DeleteByDB).err;
}

Error Client::DeleteManyTableData(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, Payload query, Target result) {
  // Empty-table and encoding checks follow deleteMany's order: encoding first.
  return deleteMany(this, ctx, projectId, tableName, query, result, &TableData::DeleteMany);
}

Error Client::DeleteManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                      const std::string& tableName, Payload query, Target result) {
  return deleteMany(this, ctx, projectId, tableName, query, result, &TableData::DeleteManyByDB);
}

Error Client::UpdateTableData(const Context& ctx, const std::string& projectId,
                              const std::string& tableName, const std::string& id,
                              bool closeRequire, Payload updateData, Target result) {
  // Order::Update puts the table check ahead of the data-presence check.
  return updateRecord(this, ctx, projectId, Order::Update, tableName, id, closeRequire, updateData,
                      result, &TableData::Update);
}

Error Client::UpdateTableDataByDB(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, const std::string& id,
                                  Payload updateData, Target result) {
  // closeRequire is fixed to false for this twin.
  return updateRecord(this, ctx, projectId, Order::Update, tableName, id, false, updateData, result,
                      &TableData::UpdateByDB);
}

Error Client::ReplaceTableData(const Context& ctx, const std::string& projectId,
                               const std::string& tableName, const std::string& id,
                               bool closeRequire, Payload updateData, Target result) {
  // Order::Replace checks data presence before the table.
  return updateRecord(this, ctx, projectId, Order::Replace, tableName, id, closeRequire, updateData,
                      result, &TableData::Replace);
}

Error Client::ReplaceTableDataByDB(const Context& ctx, const std::string& projectId,
                                   const std::string& tableName, const std::string& id,
                                   Payload updateData, Target result) {
  return updateRecord(this, ctx, projectId, Order::Replace, tableName, id, false, updateData,
                      result, &TableData::ReplaceByDB);
}

// The single-record create; the payload is encoded as given.
Error Client::CreateTableData(const Context& ctx, const std::string& projectId,
                              const std::string& tableName, bool closeRequire, Payload createData,
                              Target result) {
  return createRecords(this, ctx, projectId, tableName, closeRequire, createData, result,
                       &TableData::Create);
}

Error Client::CreateTableDataByDB(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, Payload createData, Target result) {
  // Same path as CreateTableData with closeRequire false.
  return createRecords(this, ctx, projectId, tableName, false, createData, result,
                       &TableData::CreateByDB);
}

Error Client::CreateManyTableData(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, bool closeRequire,
                                  Payload createData, Target result) {
  // Same helper as CreateTableData; only the stub method differs.
  return createRecords(this, ctx, projectId, tableName, closeRequire, createData, result,
                       &TableData::CreateMany);
}

Error Client::CreateManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                      const std::string& tableName, Payload createData,
                                      Target result) {
  return createRecords(this, ctx, projectId, tableName, false, createData, result,
                       &TableData::CreateManyByDB);
}

Error Client::UpdateManyTableData(const Context& ctx, const std::string& projectId,
                                  const std::string& tableName, bool closeRequire, Payload query,
                                  Payload updateData, Target result) {
  // The query is encoded before the table check, in the same order as deleteMany.
  json::MarshalResult q = facade::detail::encode(query, kQueryMsg);
  if (q.err) return q.err;
  if (tableName.empty()) return noTable();
  auto [stub, accessErr] = tableService(this);
  if (accessErr) return accessErr;
  // The update data is encoded only after the stub lookup, with no separate absent-data check, so
  // an absent payload reaches the encoder.
  json::MarshalResult data = facade::detail::encode(updateData, kUpdateMsg);
  if (data.err) return data.err;
  // MultiUpdateDataRequest carries both query and data, a shape no helper above builds, so the
  // request is assembled here.
  core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_query(std::move(q.data));
  req.set_data(std::move(data.data));
  req.set_closerequire(closeRequire);
  return call(ctx, projectId, *stub, &TableData::UpdateMany, req, result).read.err;
}

Error Client::UpdateManyTableDataByDB(const Context& ctx, const std::string& projectId,
                                      const std::string& tableName, Payload updateDataList,
                                      Target result) {
  // This twin sends no query and never sets closerequire, so the message carries that field's
  // default.
  if (tableName.empty()) return noTable();
  auto [stub, accessErr] = tableService(this);
  if (accessErr) return accessErr;
  // updateDataList has no absence check; only an encoding failure stops the call here.
  json::MarshalResult data = facade::detail::encode(updateDataList, kUpdateMsg);
  if (data.err) return data.err;
  core::MultiUpdateDataRequest req;
  req.set_table(tableName);
  req.set_data(std::move(data.data));
  return call(ctx, projectId, *stub, &TableData::UpdateManyByDB, req, result).read.err;
}

Error Client::FindTableDataDeptByDeptIDs(const Context& ctx, const std::string& projectId,
                                         const std::map<std::string, json::Value>* ids,
                                         Target result) {
  // No table is involved, so the stub lookup is the first step and any access error comes before
  // encoding.
  auto [stub, accessErr] = tableService(this);
  if (accessErr) return accessErr;
  // The ids map is wrapped in a Payload and encoded with the query message text, though it travels
  // as the request's data field.
  json::MarshalResult data = facade::detail::encode(Payload(ids), kQueryMsg);
  if (data.err) return data.err;
  // The request is the shared api::CreateRequest rather than a table-keyed core message, so no
  // table or id is set.
  api::CreateRequest req;
  req.set_data(std::move(data.data));
  return call(ctx, projectId, *stub, &TableData::FindTableDataDeptByDeptIDs, req, result).read.err;
}

}  // namespace kestrune::apiclient
