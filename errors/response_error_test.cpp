/*
 * Checks the response record and the mapping of expired calls: the fields and texts of predefined
 * errors, removal of invalid UTF-8, the chain that Is follows, JSON encoding, and a table of
 * causes run through NewResErrorMsg and NewResError.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/grpc.h"

namespace kestrune::errors {
namespace {

TEST(ResponseError, TextsAndChain) {
  EXPECT_EQ(ErrNotFound().Text(), "资源不存在: 资源不存在");
  EXPECT_EQ(ErrNoPerm().Text(), "无访问权限");
  // Both calls return the one shared static value.
  EXPECT_EQ(ErrNotFound(), ErrNotFound());  // one shared value

  const auto* nf = ErrNotFound().As<ResponseError>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->StatusCode, 400);
  EXPECT_EQ(nf->Code, 100030002);
  // ErrNotFound was built with null data, while ErrBadRequest has an empty object.
  EXPECT_TRUE(nf->Data.is_null());
  EXPECT_EQ(ErrBadRequest().As<ResponseError>()->Data, json::Value::object());
  EXPECT_EQ(ErrUserDisable().As<ResponseError>()->Message, "用户被禁用，请联系管理员");
  EXPECT_EQ(ErrTooManyRequests().As<ResponseError>()->StatusCode, 429);

  // Invalid UTF-8 in the cause is dropped from the text.
  Error cause = PlainError("bad\xff\xe4\xb8 cause");
  // An empty message leaves only the cause text, its invalid bytes dropped.
  EXPECT_EQ(Wrap400Response(cause, 1, "").Text(), "bad cause");
  EXPECT_EQ(Wrap400Response(cause, 1, "读取%s", "x").Text(), "读取x: bad cause");
  EXPECT_EQ(New400Response(7, "no %d", 5).Text(), "no 5");

  // Is sees through a ResponseError; CauseOrMessage falls back to Message.
  Error wrapped = WrapResponseWithField(cause, 502, "name", 9, json::Value{{"k", 1}}, "m");
  // Is goes through the outer WrapNode, then the ResponseError's Cause, to reach cause.
  EXPECT_TRUE(Is(Wrap(wrapped, "outer"), cause));
  const auto* re = wrapped.As<ResponseError>();
  EXPECT_EQ(re->Field, "name");
  EXPECT_EQ(re->StatusCode, 502);
  EXPECT_EQ(re->CauseOrMessage(), cause);
  EXPECT_EQ(ErrNoPerm().As<ResponseError>()->CauseOrMessage().Text(), "无访问权限");
  // No cause was given, so Cause is empty though CauseOrMessage still yields the message text.
  EXPECT_FALSE(ErrNoPerm().Cause());

  Error plain400 = New400Response(1, "x");
  const auto* nr = plain400.As<ResponseError>();
  EXPECT_EQ(nr->Data, json::Value::object());
  EXPECT_TRUE(NewResponse(404, 2, json::Value(), "x").As<ResponseError>()->Data.is_null());

  // Encoded with the field names as keys, in order.
  auto [data, err] = json::Marshal(*re);
  ASSERT_FALSE(err);
  // Keys follow the declaration order of the fields; the cause is encoded as an empty object here.
  EXPECT_EQ(data,
            R"({"Code":9,"Message":"m","StatusCode":502,"ERR":{},"Field":"name","Data":{"k":1}})");
}

TEST(ResponseError, NewResErrorMsg) {
  Error unavailable = StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Error expiredRpc = StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow"));
  Error inChain = Wrap(DeadlineExceeded(), "读etcd错误");
  Error plain = New("boom");

  struct Case {
    const char* name;
    Error err;
    std::string msg;
    Error want;  // exact value expected, when set
    std::string wantText;
  };
  // want is checked as an exact value only when set or when the input is empty; the code 14 case
  // sets none, since Wrapf makes a new value.
  const Case cases[] = {
      {"deadline in chain", inChain, "请求错误", deadLine(), "执行超时"},
      {"grpc code 4", expiredRpc, "请求错误", deadLine(), "执行超时"},
      {"grpc code 4 no msg", expiredRpc, "", deadLine(), "执行超时"},
      {"grpc code 14", unavailable, "请求错误", Error(),
       "请求错误: rpc error: code = Unavailable desc = down"},
      {"empty msg", plain, "", plain, "boom"},
      {"no error", Error(), "请求错误", Error(), "<nil>"},
  };
  for (const auto& c : cases) {
    // RuntimeFormat lets the message come from a runtime string, including the empty one that
    // returns err itself.
    Error got = NewResErrorMsg(c.err, RuntimeFormat(c.msg));
    EXPECT_EQ(got.Text(), c.wantText) << c.name;
    // In the "no error" case want is empty, so got must be empty too.
    if (c.want || !c.err) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Code 14 is not expired, so the message is formatted and wrapped around the cause.
  EXPECT_EQ(NewResErrorMsg(unavailable, "调用%s错误", "core").Text(),
            "调用core错误: rpc error: code = Unavailable desc = down");
  EXPECT_TRUE(Is(NewResErrorMsg(unavailable, "x"), unavailable));
  // The recorded stack starts at the caller.
  EXPECT_NE(Sprintf("%+v", NewResErrorMsg(plain, "x")).find("response_error_test.cpp"),
            std::string::npos);

  EXPECT_EQ(NewResError(inChain), deadLine());
  EXPECT_EQ(NewResError(expiredRpc), deadLine());
  EXPECT_EQ(NewResError(unavailable), unavailable);
  EXPECT_FALSE(NewResError(Error()));
  EXPECT_FALSE(deadLine().Cause());
  // deadLine has no stack, so "%+v" prints its text alone.
  EXPECT_EQ(Sprintf("%+v", deadLine()), "执行超时");  // no stack
}

}  // namespace
}  // namespace kestrune::errors
