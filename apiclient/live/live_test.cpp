/*
 * Checks that the live service's one method path constant matches what live/live.proto declares,
 * so a renamed service or RPC fails here.
 */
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
  const std::vector<testing::MethodPath> paths = {
      {live::LiveService_Create_FullMethodName, "/live.LiveService/Create"},
  };
  testing::ExpectMethodPaths("live/live.proto", paths);
}

}  // namespace
}  // namespace kestrune
