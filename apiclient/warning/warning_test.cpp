/*
 * Checks the warning method paths. It also checks the encoding, text form and round trip of the
 * two request types that the warning calls build by hand.
 */
#include "apiclient/warning/warning.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(WarningSchema, MethodPathsOfEveryRpc) {
  const std::vector<testing::MethodPath> paths = {
      {warning::WarnService_Query_FullMethodName, "/warning.WarnService/Query"},
      {warning::WarnService_Get_FullMethodName, "/warning.WarnService/Get"},
      {warning::WarnService_Create_FullMethodName, "/warning.WarnService/Create"},
      {warning::WarnService_BatchCreate_FullMethodName, "/warning.WarnService/BatchCreate"},
      {warning::RuleService_Query_FullMethodName, "/warning.RuleService/Query"},
      {warning::RuleService_BatchCreate_FullMethodName, "/warning.RuleService/BatchCreate"},
      {warning::RuleService_Update_FullMethodName, "/warning.RuleService/Update"},
      {warning::RuleService_Delete_FullMethodName, "/warning.RuleService/Delete"},
      {warning::RuleService_Replace_FullMethodName, "/warning.RuleService/Replace"},
  };
  testing::ExpectMethodPaths("warning/warning.proto", paths);
}

TEST(WarningWire, RequestsAndTheirTextForm) {
  warning::GetOrDeleteWarningRequest get;
  get.set_id("w1");
  // An empty archive leaves no trace in the encoding: the expected bytes below hold the id alone.
  get.set_archive("");
  EXPECT_EQ(get.SerializeAsString(), "\x0a\x02w1");  // field 1 alone
  get.set_archive("2024");
  // ShortDebugString prints both fields on one line, in field order.
  EXPECT_EQ(get.ShortDebugString(), R"(id: "w1" archive: "2024")");

  warning::QueryWarningRequest query;
  query.set_query(R"({"limit":1})");
  query.set_archive("2024");
  warning::QueryWarningRequest back;
  // Parsing the serialized query must give back both fields unchanged.
  ASSERT_TRUE(back.ParseFromString(query.SerializeAsString()));
  EXPECT_EQ(back.query(), R"({"limit":1})");
  EXPECT_EQ(back.archive(), "2024");

  // The full names keep the schema package "warning", even though the code reaches these types
  // through kestrune::warning.
  EXPECT_EQ(warning::QueryWarningRequest::descriptor()->full_name(), "warning.QueryWarningRequest");
  EXPECT_EQ(warning::GetOrDeleteWarningRequest::descriptor()->full_name(),
            "warning.GetOrDeleteWarningRequest");
}

}  // namespace
}  // namespace kestrune
