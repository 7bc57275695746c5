/*
 * Checks decoding of a start configuration and the exact JSON of its published setting.
 */
#include "internal/entity/entity.h"

#include <gtest/gtest.h>

namespace kestrune::entity {
namespace {

TEST(Entity, PublishedSettingKeysOrderAndNulls) {
  ReceiveConfig rc;
  // "PORT" still fills Port, and the unknown "extra" key is ignored.
  ASSERT_FALSE(json::Unmarshal(std::string(R"({"PORT":1,"setting":{"Project":"p","table":[],
      "dataPoint":[{"id":"d<1>","tableData":{"id":"r","table":{"title":"&"}}}],"extra":5}})"), rc));
  EXPECT_EQ(rc.Port, 1);
  auto [text, err] = json::Marshal(rc.Setting);
  ASSERT_FALSE(err);
  // Absent strings encode empty, the absent tableData list as null, and <, > and & are escaped.
  EXPECT_EQ(text,
            R"({"project":"p","dataType":"","table":[],"tableData":null,"dataPoint":[{"id":"d\u003c1\u003e",)"
            R"("name":"","table":"","tableData":{"id":"r","name":"","table":{"id":"","title":"\u0026"}}}]})");
}

TEST(Entity, WrongKindsFail) {
  for (const char* in : {R"({"port":1.5})", R"({"port":"80"})", R"({"setting":{"table":{}}})", "not json"}) {
    ReceiveConfig rc;
    EXPECT_TRUE(json::Unmarshal(std::string(in), rc)) << in;
  }
}

}  // namespace
}  // namespace kestrune::entity
