/*
 * Runs parseRes over a table of call errors and replies, with and without a decode target. Each
 * case checks the returned bytes, the error text, whether the error is the time-out error, the
 * ResponseError fields and what the target holds afterwards.
 */
#include "apiclient/api/parse_res.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/context.h"
#include "base/grpc.h"
#include "errors/errors.h"
#include "errors/response_error.h"

namespace kestrune::api {
namespace {

struct Target {
  std::string name;
  int n = 0;
};
KESTRUNE_JSON(Target, (name, "name"), (n, "n"))

Response reply(bool status, int32_t code, std::string info, std::string detail,
               std::string result) {
  Response r;
  r.set_status(status);
  r.set_code(code);
  r.set_info(std::move(info));
  r.set_detail(std::move(detail));
  r.set_result(std::move(result));
  return r;
}

TEST(ParseRes, TableOfReplies) {
  const Response okNoResult = reply(true, 0, "", "", "");
  const Response okRecord = reply(true, 0, "", "", R"({"name":"t1","n":3})");
  const Response okArray = reply(true, 0, "", "", "[1,2]");
  const Response notFound = reply(false, 100030002, "资源不存在", "", "");
  const Response failedWithDetail = reply(false, 500, "查询失败", "table missing 100%", "");
  Response empty;  // status false, code 0 and empty texts arrive as no fields
  ASSERT_TRUE(empty.ParseFromString(reply(false, 0, "", "", "").SerializeAsString()));

  const Error unavailable =
      StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"));
  const Error remoteDeadline =
      StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  // A local deadline, even wrapped with extra text, must come back as exactly "执行超时" and compare
  // equal to the time-out error.
  const Error localDeadline = errors::Wrap(DeadlineExceeded(), "等待");

  // An unavailable call error wins over a good reply. A null reply and an all-default reply both
  // give an empty-text ResponseError with code 0. The "[1,2]" array cannot decode into Target, so
  // its bytes are dropped along with the error.
  const struct Case {
    const char* name;
    Error err;
    const Response* res;
    bool withTarget;
    // Expected:
    std::optional<std::string> bytes;
    const char* errText;   // nullptr: no error
    bool timeout;          // the error is exactly the time-out error
    int64_t responseCode;  // >= 0: a ResponseError with status 400 and this code
    Target target;         // the target afterwards
  } cases[] = {
      {"call error",
       unavailable,
       &okRecord,
       true,
       std::nullopt,
       "请求错误: rpc error: code = Unavailable desc = connection refused",
       false,
       -1,
       {}},
      {"deadline as status 4",
       remoteDeadline,
       &okRecord,
       true,
       std::nullopt,
       "执行超时",
       true,
       -1,
       {}},
      {"deadline locally", localDeadline, nullptr, false, std::nullopt, "执行超时", true, -1, {}},
      {"missing reply", Error(), nullptr, true, std::nullopt, "", false, 0, {}},
      {"status false without detail",
       Error(),
       &notFound,
       true,
       std::nullopt,
       "资源不存在: ",
       false,
       100030002,
       {}},
      {"status false with detail",
       Error(),
       &failedWithDetail,
       false,
       std::nullopt,
       "查询失败: table missing 100%",
       false,
       500,
       {}},
      {"empty reply", Error(), &empty, true, std::nullopt, "", false, 0, {}},
      {"no result, target",
       Error(),
       &okNoResult,
       true,
       std::nullopt,
       nullptr,
       false,
       -1,
       {"kept", 1}},
      {"no result, no target", Error(), &okNoResult, false, std::nullopt, nullptr, false, -1, {}},
      {"result decoded",
       Error(),
       &okRecord,
       true,
       R"({"name":"t1","n":3})",
       nullptr,
       false,
       -1,
       {"t1", 3}},
      {"result, no target",
       Error(),
       &okRecord,
       false,
       R"({"name":"t1","n":3})",
       nullptr,
       false,
       -1,
       {}},
      {"result does not fit",
       Error(),
       &okArray,
       true,
       std::nullopt,
       "解析请求结果错误: ",
       false,
       -1,
       {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from {"kept", 1}, so a target left unchanged by a reply without a result
    // is visible.
    Target target{"kept", 1};
    ParseResult got = c.withTarget ? parseRes(c.err, c.res, &target) : parseRes(c.err, c.res);
    EXPECT_EQ(got.result, c.bytes);
    if (c.errText == nullptr) {
      EXPECT_FALSE(got.err) << got.err.Text();
    } else if (std::string_view(c.errText).starts_with("解析请求结果错误")) {
      EXPECT_TRUE(got.err.Text().starts_with(c.errText)) << got.err.Text();
    } else {
      EXPECT_EQ(got.err.Text(), c.errText);
    }
    if (c.timeout) {
      // Checks that the error is the time-out error itself; matching text alone would not show
      // this.
      EXPECT_TRUE(got.err == errors::deadLine());
    }
    // The expected codes come from the replies: 100030002 and 500 from the failing ones, 0 from
    // the missing and empty ones, and StatusCode is 400 in each.
    if (c.responseCode >= 0) {
      const auto* re = got.err.As<errors::ResponseError>();
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->StatusCode, 400);
      EXPECT_EQ(re->Code, c.responseCode);
    }
    // The target is checked only when a target was passed and no error was expected.
    if (c.withTarget && c.errText == nullptr) {
      EXPECT_EQ(target.name, c.target.name);
      EXPECT_EQ(target.n, c.target.n);
    }
  }
}

}  // namespace
}  // namespace kestrune::api
