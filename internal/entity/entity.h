// The start configuration of the OPC DA relay and the setting it publishes.
//
// A start request carries a ReceiveConfig as JSON; its Setting is what the
// relay announces on the message queue. Lists the configuration did not give
// are published as null, lists given empty as [] (hence optional<vector>).
//
//   entity::ReceiveConfig rc;
//   Error err = json::Unmarshal(bytes, rc);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace kestrune::entity {

struct Table {
  std::string Id;
  std::string Title;
};
KESTRUNE_JSON(Table, (Id, "id"), (Title, "title"))

struct TableData {
  std::string Id;
  std::string Name;
  entity::Table Table;
};
KESTRUNE_JSON(TableData, (Id, "id"), (Name, "name"), (Table, "table"))

struct DataPoint {
  std::string Id;
  std::string Name;
  std::string Table;  // the table's id
  entity::TableData TableData;
};
KESTRUNE_JSON(DataPoint, (Id, "id"), (Name, "name"), (Table, "table"), (TableData, "tableData"))

struct SettingStruct {
  std::string Project;
  std::string DataType;
  std::optional<std::vector<entity::Table>> Tables;
  std::optional<std::vector<entity::TableData>> TableData;
  std::optional<std::vector<entity::DataPoint>> DataPoint;
};
KESTRUNE_JSON(SettingStruct, (Project, "project"), (DataType, "dataType"), (Tables, "table"),
              (TableData, "tableData"), (DataPoint, "dataPoint"))

struct ReceiveConfig {
  int64_t Port = 0;    // decoded, not used
  int64_t Expire = 0;  // decoded, not used
  SettingStruct Setting;
};
KESTRUNE_JSON(ReceiveConfig, (Port, "port"), (Expire, "expire"), (Setting, "setting"))

}  // namespace kestrune::entity
