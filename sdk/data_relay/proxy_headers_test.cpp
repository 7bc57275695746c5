// The masking of credential headers in the proxy request's debug record.
#include "sdk/data_relay/proxy_headers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrune::data_relay {
namespace {

TEST(MaskedHeaders, CredentialValuesAreMaskedWhateverTheirCase) {
  EXPECT_EQ(MaskedHeaders(R"({"authorization":["Bearer t"],"COOKIE":["a=b"],"X-Api-Key":["k"],)"
                          R"("X-Auth-Token":"t","Accept":["x"]})"),
            R"({"authorization":["******"],"COOKIE":["******"],"X-Api-Key":["******"],)"
            R"("X-Auth-Token":"******","Accept":["x"]})");
  EXPECT_EQ(MaskedHeaders(""), "");
  // Text that is no header object, or holds what cannot be printed, is not
  // shown at all.
  EXPECT_EQ(MaskedHeaders(R"(["Authorization: Bearer t"])"), "(27 bytes, not a header object)");
  EXPECT_EQ(MaskedHeaders(R"({"Authorization":"t","n":[1e400]})"), "(33 bytes, not a header object)");
  EXPECT_EQ(MaskedHeaders(R"({"Authorization":"t")"), "(20 bytes, not a header object)");
  // Text that is not UTF-8 (a lone surrogate, a stray byte) is read as the
  // relay reads the headers themselves: replaced, and still masked.
  EXPECT_EQ(MaskedHeaders(std::string("{\"a\":\"x\xff\",\"Authorization\":\"s\"}")),
            "{\"a\":\"x\uFFFD\",\"Authorization\":\"******\"}");
  EXPECT_EQ(MaskedHeaders(R"({"a":"\ud800","Authorization":["s"]})"),
            "{\"a\":\"\uFFFD\",\"Authorization\":[\"******\"]}");
}

// What the JSON library itself makes of the headers (the masking done on its
// own decoded object), for inputs small enough for its quadratic objects.
std::string maskedByTheLibrary(const std::string& text) {
  auto doc = nlohmann::ordered_json::parse(text);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name = it.key();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "authorization" && name.find("token") == std::string::npos) continue;
    if (it.value().is_array()) {
      for (auto& v : it.value()) v = "******";
    } else {
      it.value() = "******";
    }
  }
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(MaskedHeaders, PrintedAsTheLibraryPrintsTheDecodedObject) {
  const char* const cases[] = {
      R"({})",
      R"({"A":[],"B":{},"C":[[]],"D":[{}]})",
      R"({"x":["1"],"y":["2"],"x":["3"]})",                  // repeated: first place, last value
      R"({"n":{"a":1,"b":2,"a":{"c":[1,{"a":0,"a":5}]}}})",  // repeated in nested objects
      R"({"num":[1,-2,3.5,1e300,-0.0,1.0,18446744073709551615,-9223372036854775808,0.1]})",
      R"({"lit":[true,false,null],"s":"\u00e9\n\t\"\\/\u0001 中文 \ud83d\ude00"})",
      R"({"Authorization":[["x"],{"k":"v"},1,null],"X-Token":{"a":1},"tokens":"t"})",
      R"({"authorization":"a","Accept":"x","AUTHORIZATION":["b"],"authorization":["c","d"]})",
      R"(  {"ws" : [ "a" , "b" ] }  )",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(MaskedHeaders(c), maskedByTheLibrary(c));
  }
}

TEST(MaskedHeaders, WideAndDeepHeaderObjects) {
  // Many keys, each repeated once: the first places keep the last values.
  std::string wide = "{";
  for (int i = 0; i < 200000; ++i)
    wide += "\"k" + std::to_string(i % 100000) + "\":[\"" + std::to_string(i) + "\"],";
  wide += "\"Authorization\":[\"s3cret\"]}";
  std::string out = MaskedHeaders(wide);
  EXPECT_EQ(out.rfind("{\"k0\":[\"100000\"],\"k1\":[\"100001\"],", 0), 0u) << out.substr(0, 80);
  EXPECT_NE(out.find("\"k99999\":[\"199999\"],\"Authorization\":[\"******\"]}"), std::string::npos);
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("\"0\""), std::string::npos) << "an overwritten value was printed";

  // Nesting far deeper than any stack would hold as recursion.
  const int depth = 200000;
  std::string deep = "{\"Accept\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(MaskedHeaders(deep), deep);
}

}  // namespace
}  // namespace kestrune::data_relay
