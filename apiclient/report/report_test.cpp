#include "apiclient/report/report.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(ReportSchema, MethodPathsOfEveryRpc) {
  const struct {
    std::string_view constant;
    const char* path;
  } paths[] = {
      {report::ReportService_Query_FullMethodName, "/report.ReportService/Query"},
      {report::ReportService_Get_FullMethodName, "/report.ReportService/Get"},
      {report::ReportService_Create_FullMethodName, "/report.ReportService/Create"},
      {report::ReportService_BatchCreate_FullMethodName, "/report.ReportService/BatchCreate"},
      {report::ReportService_Update_FullMethodName, "/report.ReportService/Update"},
      {report::ReportService_Delete_FullMethodName, "/report.ReportService/Delete"},
      {report::ReportService_Replace_FullMethodName, "/report.ReportService/Replace"},
      {report::ReportCopyService_Query_FullMethodName, "/report.ReportCopyService/Query"},
      {report::ReportCopyService_BatchCreate_FullMethodName,
       "/report.ReportCopyService/BatchCreate"},
      {report::ReportCopyService_Update_FullMethodName, "/report.ReportCopyService/Update"},
      {report::ReportCopyService_Delete_FullMethodName, "/report.ReportCopyService/Delete"},
      {report::ReportCopyService_Replace_FullMethodName, "/report.ReportCopyService/Replace"},
  };
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("report/report.proto");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> fromSchema = testing::SchemaMethodPaths(file);
  ASSERT_EQ(fromSchema.size(), std::size(paths));
  for (size_t i = 0; i < std::size(paths); ++i) {
    EXPECT_EQ(paths[i].constant, paths[i].path);
    EXPECT_EQ(fromSchema[i], paths[i].path);
  }
}

}  // namespace
}  // namespace kestrune
