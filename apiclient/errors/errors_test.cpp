/*
 * Checks that ParseBody and ParseResponse yield a ResponseError, and what each field and the error
 * text hold. The bodies range from plain text through partial or malformed JSON, and the replies
 * cover formatting signs, empty info and no reply at all.
 */
#include "apiclient/errors/errors.h"

#include <gtest/gtest.h>

#include "errors/response_error.h"

namespace kestrune::apierrors {
namespace {

// Records a failure when the error is no ResponseError but returns a default-built one, so the
// remaining field checks still run.
const errors::ResponseError& asResponse(const Error& e) {
  const auto* re = e.As<errors::ResponseError>();
  EXPECT_NE(re, nullptr);
  static const errors::ResponseError none;
  return re ? *re : none;
}

TEST(ApiErrors, ParseBody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
    std::string data;  // Data as written by json::Marshal
  };
  // Any decode failure, even after some fields were set, turns the whole body into the message,
  // while decoded code and field stay.
  const Case cases[] = {
      {"plain words", 502, "Bad Gateway from upstream", 0, "Bad Gateway from upstream", "", "null"},
      {"record", 400, R"({"code":100030002,"message":"资源不存在","statusCode":200})", 100030002,
       "资源不存在", "", "null"},
      {"keys folded", 404, R"({"CODE":5,"Message":"m","FIELD":"name","Data":{"n":1,"l":[2]}})", 5,
       "m", "name", R"({"l":[2],"n":1})"},
      {"null ERR", 400, R"({"code":1,"ERR":null})", 1, "", "", "null"},
      // A value that does not fit keeps what was decoded and takes the body as message.
      {"ERR set", 500, R"({"code":7,"ERR":"boom","field":"f"})", 7,
       R"({"code":7,"ERR":"boom","field":"f"})", "f", "null"},
      {"wrong kind", 500, R"({"code":"7","message":"m"})", 0, R"({"code":"7","message":"m"})", "",
       "null"},
      {"truncated", 500, R"({"code":7)", 0, R"({"code":7)", "", "null"},
      {"empty", 503, "", 0, "", "", "null"},
  };
  for (const auto& c : cases) {
    Error e = ParseBody(c.status, c.body);
    const auto& re = asResponse(e);
    EXPECT_EQ(re.StatusCode, c.status) << c.name;
    EXPECT_EQ(re.Code, c.code) << c.name;
    EXPECT_EQ(re.Message, c.message) << c.name;
    EXPECT_EQ(re.Field, c.field) << c.name;
    // Numbers decoded into Data are floating point, yet json::Marshal writes them back as 1 and
    // [2], as the "keys folded" case shows.
    EXPECT_TRUE(re.Data.is_null() || re.Data["n"].is_number_float()) << c.name;
    EXPECT_EQ(json::Marshal(re.Data).data, c.data) << c.name;
    // ERR is never filled from a body: null leaves it empty and a string makes decoding fail.
    EXPECT_FALSE(re.ERR) << c.name;
    // With no cause, the error's text is just its message.
    EXPECT_EQ(e.Text(), c.message) << c.name;
  }
}

TEST(ApiErrors, ParseResponse) {
  ::api::Response res;
  res.set_status(false);
  res.set_code(100030002);
  res.set_info("资源不存在");
  Error e = ParseResponse(&res);
  // The text joins message and cause with ": ", so an empty detail leaves a trailing separator,
  // while an empty info drops the separator.
  EXPECT_EQ(e.Text(), "资源不存在: ");
  EXPECT_EQ(asResponse(e).StatusCode, 400);
  EXPECT_EQ(asResponse(e).Code, 100030002);
  EXPECT_TRUE(asResponse(e).Data.is_null());
  EXPECT_EQ(asResponse(e).Field, "");

  res.set_info("100% 失败 %s");
  res.set_detail("磁盘 90%d 满");
  e = ParseResponse(&res);
  EXPECT_EQ(asResponse(e).Message, "100% 失败 %s");
  EXPECT_EQ(asResponse(e).ERR.Text(), "磁盘 90%d 满");
  EXPECT_EQ(e.Text(), "100% 失败 %s: 磁盘 90%d 满");

  res.set_info("");
  EXPECT_EQ(ParseResponse(&res).Text(), "磁盘 90%d 满");

  e = ParseResponse(nullptr);
  EXPECT_EQ(asResponse(e).StatusCode, 400);
  EXPECT_EQ(asResponse(e).Code, 0);
  EXPECT_EQ(e.Text(), "");
}

}  // namespace
}  // namespace kestrune::apierrors
