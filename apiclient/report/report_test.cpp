/*
 * Checks that each method-path constant in the report header, for both services, equals its path
 * written out by hand, and passes the list with the schema's file name to a shared test helper.
 */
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
  // Each entry pairs a constant with its literal path, so a typo in the header shows up as a
  // mismatch. An RPC added to the header needs a line here too.
  const std::vector<testing::MethodPath> paths = {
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
  testing::ExpectMethodPaths("report/report.proto", paths);
}

}  // namespace
}  // namespace kestrune
