// The report protocol: the generated stubs of "report/report.proto" (reports
// and report copies),
// named again in kestrune::report (so that code inside namespace kestrune
// can write report::X), and the method path of every RPC.
#pragma once

#include <string_view>

#include "apiclient/api/messages.h"
#include "report/report.grpc.pb.h"

namespace kestrune::report {

using ::report::ReportCopyService;
using ::report::ReportService;

// Method paths: "/" package "." service "/" RPC.
inline constexpr std::string_view ReportService_Query_FullMethodName =
    "/report.ReportService/Query";
inline constexpr std::string_view ReportService_Get_FullMethodName = "/report.ReportService/Get";
inline constexpr std::string_view ReportService_Create_FullMethodName =
    "/report.ReportService/Create";
inline constexpr std::string_view ReportService_BatchCreate_FullMethodName =
    "/report.ReportService/BatchCreate";
inline constexpr std::string_view ReportService_Update_FullMethodName =
    "/report.ReportService/Update";
inline constexpr std::string_view ReportService_Delete_FullMethodName =
    "/report.ReportService/Delete";
inline constexpr std::string_view ReportService_Replace_FullMethodName =
    "/report.ReportService/Replace";
inline constexpr std::string_view ReportCopyService_Query_FullMethodName =
    "/report.ReportCopyService/Query";
inline constexpr std::string_view ReportCopyService_BatchCreate_FullMethodName =
    "/report.ReportCopyService/BatchCreate";
inline constexpr std::string_view ReportCopyService_Update_FullMethodName =
    "/report.ReportCopyService/Update";
inline constexpr std::string_view ReportCopyService_Delete_FullMethodName =
    "/report.ReportCopyService/Delete";
inline constexpr std::string_view ReportCopyService_Replace_FullMethodName =
    "/report.ReportCopyService/Replace";

}  // namespace kestrune::report
