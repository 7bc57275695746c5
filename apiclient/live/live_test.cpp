#include "apiclient/live/live.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/grpc_recorder.h"

namespace kestrune {
namespace {

TEST(LiveSchema, MethodPathsOfEveryRpc) {
  const struct {
    std::string_view constant;
    const char* path;
  } paths[] = {
      {live::LiveService_Create_FullMethodName, "/live.LiveService/Create"},
  };
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("live/live.proto");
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
