// The records with which a caller describes a dataset-view query for the
// data service (QueryParam and its parts), the result of running a data
// interface (ProxyResult), and the delete-all entry that the dataset and
// dataset-view delete-all calls send: a header name and a password that the
// caller puts into the call context.
//
//   dataservice::QueryParam q{.Fields = {{.Name = "temp", .Option = agg}},
//                             .Limit = 10, .EchartType = "line"};
//   auto [bytes, err] = client.DatasetViewPreview(ctx, "", "mode", "ds1", "v1", &q, &rows);
//
//   Context del = dataservice::WithDeleteAllPw(ctx, "x-delete-all", password);
//   auto [n, err] = client.DeleteAllDatasets(del, "");
//
// The records are plain values owned by the caller; the client only encodes
// them. Their meaning is the data service's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"

namespace kestrune::dataservice {

// One condition: the field, the value compared with (any JSON value, null
// when never set) and the operator.
struct ConditionField {
  std::string Name{};
  json::Value Value{};
  std::string Op{};
};
KESTRUNE_JSON(ConditionField, (Name, "name"), (Value, "value"), (Op, "op"))

// How a selected field is aggregated ("max", ...), optionally over distinct
// values only, with a default and a filter of its own.
struct SelectFieldOption {
  std::string Aggregator{};
  json::Value DefaultValue{};  // left out when null
  bool Distinct = false;
  std::optional<ConditionField> Filter{};
};
KESTRUNE_JSON(SelectFieldOption, (Aggregator, "aggregator"),
              (DefaultValue, "defaultValue,omitempty"), (Distinct, "distinct,omitempty"),
              (Filter, "filter,omitempty"))

// One selected field.
struct SelectField {
  std::string Name{};
  std::string Alias{};
  std::optional<SelectFieldOption> Option{};
};
KESTRUNE_JSON(SelectField, (Name, "name"), (Alias, "alias,omitempty"), (Option, "option,omitempty"))

// One sort key.
struct OrderByField {
  std::string Name{};
  bool Desc = false;
};
KESTRUNE_JSON(OrderByField, (Name, "name"), (Desc, "desc,omitempty"))

// The object form of a filter: conditions that must all hold, or (OR set)
// of which one must hold.
struct WhereConditions {
  std::vector<ConditionField> Conditions{};
  bool OR = false;
};
KESTRUNE_JSON(WhereConditions, (Conditions, "conditions"), (OR, "or,omitempty"))

// A filter: groups of conditions. A row matches when all conditions of one
// of the groups hold. Written as an array of arrays of condition objects;
// read from that form or from the object form of WhereConditions.
class WhereFilter : public std::vector<std::vector<ConditionField>> {
 public:
  using Groups = std::vector<std::vector<ConditionField>>;
  using Groups::Groups;
  WhereFilter() = default;
  WhereFilter(Groups groups) : Groups(std::move(groups)) {}  // NOLINT

  json::MarshalResult MarshalJSON() const;
  // The array form replaces the groups (null empties them). Otherwise the
  // object form is tried: its conditions become one group (all must hold),
  // or with "or" set one group each; the filter keeps its groups and the
  // array form's error is returned when that fails too.
  Error UnmarshalJSON(std::string_view data);
};

// One query of a dataset view. Limit and Offset are written when set, 0
// included; EchartType and NoGroupBy always; everything else only when not
// empty.
struct QueryParam {
  std::vector<SelectField> Fields{};
  WhereFilter Where{};
  std::vector<std::string> Group{};
  std::optional<uint64_t> Limit{};
  std::optional<uint64_t> Offset{};
  std::vector<OrderByField> Order{};
  std::string EchartType{};
  bool NoGroupBy = false;
  std::vector<std::string> Stack{};
  std::vector<std::string> Drill{};
  std::vector<std::string> GroupAlias{};
};
KESTRUNE_JSON(QueryParam, (Fields, "fields,omitempty"), (Where, "where,omitempty"),
              (Group, "group,omitempty"), (Limit, "limit,omitempty"), (Offset, "offset,omitempty"),
              (Order, "order,omitempty"), (EchartType, "echartType"), (NoGroupBy, "noGroupBy"),
              (Stack, "stack,omitempty"), (Drill, "drill,omitempty"),
              (GroupAlias, "groupAlias,omitempty"))

// What a data interface answered: its HTTP status, header block and body,
// both as the data service sent them (base64 text when encoded as JSON).
struct ProxyResult {
  int32_t Code = 0;
  std::vector<uint8_t> Headers{};
  std::vector<uint8_t> Body{};
};
KESTRUNE_JSON(ProxyResult, (Code, "code"), (Headers, "headers"), (Body, "body"))

// The result of Client::DataInterfaceProxy: a new record (null on error).
struct [[nodiscard]] ProxyCallResult {
  std::unique_ptr<ProxyResult> result{};
  Error err;
};

// The delete-all entry of a call context. The dataset and dataset-view
// delete-all calls send header -> password as call metadata; without it they
// send an entry with an empty name, which the gRPC layer refuses.
Context WithDeleteAllPw(const Context& ctx, std::string header, std::string password);
// The password put there, or "" when there is none.
std::string GetDeleteAllPw(const Context& ctx);
// The header name put there, or "" when there is none.
std::string GetDeleteAllHeader(const Context& ctx);
// A new map holding exactly GetDeleteAllHeader(ctx) -> GetDeleteAllPw(ctx),
// present also when both are empty.
std::map<std::string, std::string> ContextDataWPw(const Context& ctx);

}  // namespace kestrune::dataservice
