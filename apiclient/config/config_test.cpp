/*
 * Checks that a Config turns into JSON with its keys in field order and reads back intact, and
 * that printing it hides both halves of the key pair.
 */
#include "apiclient/config/config.h"

#include <gtest/gtest.h>

namespace kestrune::config {
namespace {

TEST(ConfigTest, JSONKeysRoundTrip) {
  Config c;
  c.Gateway = "gw";
  c.EtcdConfig = "/p";
  c.Metadata = {{"env", "prod"}};
  c.Services = {{"core", Service{{{"zone", "a"}}}}};
  c.Type = KeyTypeProject;
  c.ProjectId = "p1";
  c.AK = "ak1";
  c.SK = "sk1";
  c.Timeout = 30;
  c.Limit = 4;
  c.Debug = true;
  auto [text, err] = json::Marshal(c);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(
      text,
      R"({"gateway":"gw","etcdConfig":"/p","metadata":{"env":"prod"},"services":{"core":{"metadata":{"zone":"a"}}},)"
      R"("type":"project","projectId":"p1","ak":"ak1","sk":"sk1","timeout":30,"limit":4,"debug":true})");
  Config back;
  // Unmarshal returns only an error, so a false result means the text parsed; the nested service
  // metadata must survive the trip.
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(back.Services["core"].Metadata["zone"], "a");
  EXPECT_EQ(back.SK, "sk1");
  // The comparison with 30u shows Timeout is unsigned.
  EXPECT_EQ(back.Timeout, 30u);
}

TEST(ConfigTest, PrintMasksKeyPair) {
  Config c;
  c.Type = KeyTypeTenant;
  c.AK = "access-key-value";
  c.SK = "secret-key-value";
  EXPECT_EQ(Sprintf("%+v", c),
            "{Gateway: EtcdConfig: Metadata:map[] Services:map[] Type:tenant ProjectId: AK:****** "
            "SK:****** "
            "Timeout:0 Limit:0 Debug:false}");
  // With AK empty, the %v line shows nothing for it, while SK, still set, stays masked.
  c.AK.clear();
  EXPECT_EQ(Sprintf("%v", c), "{  map[] map[] tenant   ****** 0 0 false}");  // empty AK shows empty
}

}  // namespace
}  // namespace kestrune::config
