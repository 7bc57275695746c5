// The records that the driver facade's tag writes send (Client::DriverWriteTag
// and Client::DriverBatchWriteTag). Every key is always written: a text never
// set goes out as "", a list or parameter value never set as null.
//
//   apiclient::DriverWriteTag w{.Table = "t1", .TableData = "r1", .ID = "tag1",
//                               .Params = json::Value{{"value", 3}}};
//   Error err = client.DriverWriteTag(ctx, "", &w, nullptr);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kestrune::apiclient {

// One tag write.
struct DriverWriteTag {
  std::string Table{};
  std::string TableData{};
  std::string ID{};
  json::Value Params{};  // any JSON value; null when never set
};
KESTRUNE_JSON(DriverWriteTag, (Table, "table"), (TableData, "tableData"), (ID, "id"),
              (Params, "params"))

// A tag write to several records of a table.
struct DriverBatchWriteTag {
  std::string TableId{};
  std::optional<std::vector<std::string>> TableDataIds{};  // null when never set
  std::string ID{};
  std::string Query{};
  std::string Type{};
  json::Value Params{};  // any JSON value; null when never set
};
KESTRUNE_JSON(DriverBatchWriteTag, (TableId, "tableId"), (TableDataIds, "tableDataIds"), (ID, "id"),
              (Query, "query"), (Type, "type"), (Params, "params"))

}  // namespace kestrune::apiclient
