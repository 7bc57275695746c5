/*
 * Tests of the settings package, from raw YAML text up to a typed record. decodeYAML parses,
 * lowers every key and decodes into Sample, so the decode tests see the loose conversions and the
 * gathered list of errors. The YAML tests check alias copying and the documents the parser must
 * refuse, each parsed in a bounded child process. LoaderTest gives the Loader a map in place of
 * the process environment, so path expansion sees only what each test sets. The Reader test merges
 * store documents with environment entries and resolves ${...} placeholders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "sdk/settings/loader.h"
#include "sdk/settings/reader.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kestrune::settings {
namespace {

using namespace std::chrono_literals;

// One field per kind of conversion the decoder does: text, signed and unsigned integers, bool,
// duration, list, string map and two optionals that stay unset when their key is absent.
struct Sample {
  std::string Text;
  int32_t Small = 0;
  uint32_t Level = 0;
  bool Flag = false;
  Duration Wait{};
  std::vector<std::string> List;
  std::map<std::string, std::string> Meta;
  std::optional<int32_t> Partition;
  std::optional<bool> Auto;
};
// The fields listed here are the ones DecodeValue fills; the YAML keys reach them after LowerKeys,
// so "META" lands in Meta.
KESTRUNE_JSON(Sample, (Text), (Small), (Level), (Flag), (Wait), (List), (Meta), (Partition), (Auto))

Sample decodeYAML(const std::string& yaml, Error& err) {
  Value doc;
  Sample s;
  // On a parse error decoding is skipped, and the default Sample comes back with err set.
  err = ParseYAML(yaml, doc);
  if (!err) err = DecodeValue(LowerKeys(doc), s);
  return s;
}

TEST(DecodeTest, Conversions) {
  Error err;
  // Most scalars are written as quoted text ("0x10", '5', "true", "-3") yet decode into numbers
  // and bools, while the plain float 2.10 decodes into a text field with its written digits.
  Sample s = decodeYAML(
      "text: 2.10\nsmall: \"0x10\"\nlevel: '5'\nflag: \"true\"\nwait: 5\nlist: a,b\n"
      "META: {Env: prod, n: 1}\npartition: \"-3\"\nauto: 0\n",
      err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Text, "2.10");  // written text kept
  // "0x10" is read as hexadecimal: 16.
  EXPECT_EQ(s.Small, 16);
  EXPECT_EQ(s.Level, 5u);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Wait, 5ns);  // a bare number counts nanoseconds
  // The single text "a,b" is split at the comma into two items.
  EXPECT_EQ(s.List, (std::vector<std::string>{"a", "b"}));
  // Nested keys are lowered too ("Env" becomes "env"), and the number 1 becomes the text "1".
  EXPECT_EQ(s.Meta, (std::map<std::string, std::string>{{"env", "prod"}, {"n", "1"}}));
  EXPECT_EQ(s.Partition, -3);
  // The number 0 decodes into an optional bool as false.
  EXPECT_EQ(s.Auto, false);

  // An empty text gives an empty list and is accepted for the integer field as well; "1m30s" adds
  // up to 90 seconds.
  s = decodeYAML("list: \"\"\nwait: \"1m30s\"\nsmall: \"\"\n", err);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(s.List.empty());
  EXPECT_EQ(s.Wait, 90s);
  EXPECT_FALSE(s.Partition.has_value());

  // Six fields that each fail, to show that decoding goes on after a failure and reports all of
  // them.
  s = decodeYAML("small: abc\nlevel: -1\nflag: maybe\nwait: 5x\nmeta: [1]\ntext: {a: 1}\n", err);
  // The messages are sorted as text, which is why both "'x' expected type" lines (a quote sorts
  // before "c") come ahead of the "cannot parse" ones, whatever the order of the keys.
  EXPECT_EQ(err.Text(),
            "6 error(s) decoding:\n\n"
            "* 'meta' expected type 'map', got unconvertible type 'slice'\n"
            "* 'text' expected type 'string', got unconvertible type 'map'\n"
            "* cannot parse 'flag' as bool: parsing \"maybe\": invalid syntax\n"
            "* cannot parse 'level' as uint: parsing \"-1\": value out of range\n"
            "* cannot parse 'small' as int: parsing \"abc\": invalid syntax\n"
            "* cannot parse 'wait' as duration: time: unknown unit \"x\" in duration \"5x\"");
}

// An alias yields a full copy of its anchor's node, also inside a flow list and when used as a map
// key.
TEST(YAMLTest, AliasesCopyTheirAnchorsNode) {
  Value doc;
  Error err = ParseYAML(
      "base: &b {host: h, ports: [1, 2]}\n"
      "copy: *b\n"
      "list: [&s x, *s, *s]\n"
      "*s : keyed by an alias\n",
      doc);
  ASSERT_FALSE(err) << err.Text();
  // "copy" repeats base's whole map, and the key written "*s" becomes "x", the anchored scalar's
  // text.
  EXPECT_EQ(ToJSON(doc), R"({"base":{"host":"h","ports":[1,2]},"copy":{"host":"h","ports":[1,2]},)"
                         R"("list":["x","x","x"],"x":"keyed by an alias"})");
}

TEST(YAMLTest, RefusedDocuments) {
  // Nine levels of ten aliases each would make 10^9 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level i is a list of ten aliases of level i-1, so each level costs about ten times the one
  // before.
  for (int i = 1; i <= 9; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; j++) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  // One large text copied many times.
  std::string wide = "t: &t " + std::string(1 << 20, 'x') + "\nl: [";
  // Each alias of t charges 2^20 + 64; the anchor's own copy and fifteen aliases make 16 ×
  // 1,048,640 = 16,778,240, just over the 16 MiB limit.
  for (int j = 0; j < 20; j++) wide += (j ? ", " : "") + std::string("*t");
  wide += "]\n";
  // want is only a prefix of the expected message: the aliasing cases stop before the line number,
  // which depends on where the limit is crossed.
  struct {
    const char* name;
    std::string yaml;
    std::string want;
  } cases[] = {
      {"duplicate key", "mq:\n  type: a\nproject: p\nmq: {type: b}\n",
       "yaml: line 4: mapping key \"mq\" already defined at line 1"},
      {"duplicate nested key", "mq:\n  type: a\n  'type': b\n",
       "yaml: line 3: mapping key \"type\" already defined at line 2"},
      {"alias bomb", bomb, "yaml: document contains excessive aliasing at line "},
      {"copied large text", wide, "yaml: document contains excessive aliasing at line "},
      {"alias inside its anchor", "a: &a [1, *a]\n",
       "yaml: an alias may not name a node that contains it at line 1, column 11"},
      {"collection as a key", "? [a]\n: 1\n", "yaml: a map key must be a scalar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child, bounded: without the limits these grow without end.
    testing::ChildResult r = testing::RunChild(
        [&] {
          Value doc;
          Error e = ParseYAML(c.yaml, doc);
          // The child prints the error text or "accepted", so a document that is taken shows up as
          // a mismatch rather than a crash.
          std::printf("%s", e ? e.Text().c_str() : "accepted");
        },
        5s);
    // A child that hangs past 5 s, crashes or exits non-zero fails here, before the output is
    // compared.
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want) << r.out;
  }
  // The same key in different maps, and keys differing in case, are fine.
  Value doc;
  // Duplicate detection is per map and compares keys as written, case included.
  EXPECT_FALSE(ParseYAML("a: {type: 1}\nb: {type: 2}\nMq: 1\nmq: 2\n", doc));
}

// Each test gets its own temporary directory and an environment map that the Loader consults
// instead of the process environment.
class LoaderTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"settings"};
  std::map<std::string, std::string> env;
  Loader l;
  void SetUp() override {
    // Installed before any test step so that $HOME-style expansion never reads real variables; a
    // name absent from env gives nullopt.
    l.SetEnvLookup([this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
  // Creates the directory, with its parents, under the temporary directory and returns its path.
  std::string mkdir(const std::string& name) {
    std::string p = dir.File(name);
    std::filesystem::create_directories(p);
    return p;
  }
};

TEST_F(LoaderTest, FileSearchOrderAndParsing) {
  std::string d = mkdir("etc");
  // yaml and json both there: json is tried first (and read as YAML).
  ASSERT_TRUE(testing::WriteFile(d + "/config.yaml", "project: from-yaml\n"));
  ASSERT_TRUE(testing::WriteFile(d + "/config.json", R"({"project": "from-json"})"));
  env["HOME"] = dir.path();
  env["SUB"] = "etc";
  // Both $NAME and ${NAME} are expanded from env, giving dir/etc/; the trailing slash does not
  // double in ConfigFileUsed below.
  l.AddConfigPath("$HOME/${SUB}/");
  ASSERT_FALSE(l.ReadInConfig());
  EXPECT_EQ(l.ConfigFileUsed(), d + "/config.json");
  // Lookup ignores case: "PROJECT" finds the key written "project".
  EXPECT_EQ(l.Get("PROJECT")->Text(), "from-json");

  // A later extension in the list and then the bare name.
  std::string d2 = mkdir("etc2");
  ASSERT_TRUE(testing::WriteFile(d2 + "/config", "project: bare\n"));
  ASSERT_TRUE(testing::WriteFile(d2 + "/config.ini", "project: ini\n"));
  Loader l2;
  l2.AddConfigPath(d2);
  ASSERT_FALSE(l2.ReadInConfig());
  // With only config and config.ini present, the ini name is tried before the bare name.
  EXPECT_EQ(l2.ConfigFileUsed(), d2 + "/config.ini");
  std::filesystem::remove(d2 + "/config.ini");
  // Reading again on the same loader searches afresh and now finds the bare file.
  ASSERT_FALSE(l2.ReadInConfig());
  EXPECT_EQ(l2.Get("project")->Text(), "bare");

  // Not found, empty directory option, not YAML.
  Loader l3;
  l3.AddConfigPath(mkdir("empty"));
  // The not-found message lists every searched directory inside brackets.
  EXPECT_EQ(l3.ReadInConfig().Text(),
            "Config File \"config\" Not Found in \"[" + dir.File("empty") + "]\"");
  Loader l4;
  l4.AddConfigPath("");
  // An empty path is not kept, so the list prints as "[]".
  EXPECT_EQ(l4.ReadInConfig().Text(), "Config File \"config\" Not Found in \"[]\"");
  ASSERT_TRUE(testing::WriteFile(d2 + "/config", "project: [unclosed\n"));
  Error e = l2.ReadInConfig();
  // A file that is not valid YAML fails with the parser's message behind a fixed prefix.
  EXPECT_EQ(e.Text().rfind("While parsing config: yaml: ", 0), 0u) << e.Text();
  EXPECT_EQ(l2.Get("project")->Text(), "bare");  // the layer stays as it was
}

TEST_F(LoaderTest, OptionsUsageAndHelp) {
  l.AddOption("project", "default", "项目id");
  l.AddOption("instanceId", "", "服务id");
  // The first argument is the program name, and the positional "extra" is accepted without error.
  ASSERT_FALSE(l.ParseOptions({"/bin/kestrune", "--instanceId=i1", "extra"}));
  EXPECT_EQ(l.OptionValue("instanceId"), "i1");
  EXPECT_EQ(l.OptionValue("project"), "default");
  // An option value is also reachable through Get, by its name in lower case.
  EXPECT_EQ(l.Get("instanceid")->Text(), "i1");

  // --help comes back as an error whose text is the usage, listing each option with its
  // description.
  Error help = l.ParseOptions({"kestrune", "--help"});
  ASSERT_TRUE(help);
  EXPECT_NE(help.Text().find("--project"), std::string::npos) << help.Text();
  EXPECT_NE(help.Text().find("项目id"), std::string::npos);
  EXPECT_NE(help.Text().find("服务id"), std::string::npos);
  // An unknown option names itself in the error, which also carries the usage.
  Error bad = l.ParseOptions({"kestrune", "--nope"});
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("--nope"), std::string::npos) << bad.Text();
  EXPECT_NE(bad.Text().find("项目id"), std::string::npos);
}

TEST_F(LoaderTest, MergeIntoFileLayerAndGetMap) {
  std::string d = mkdir("m");
  ASSERT_TRUE(testing::WriteFile(d + "/config.yaml",
                                 "App:\n  API:\n    Metadata: {env: prod}\n    timeout: 30\n"));
  l.AddConfigPath(d);
  ASSERT_FALSE(l.ReadInConfig());
  Value doc;
  ASSERT_FALSE(ParseJSON(R"({"app":{"api":{"metadata":{"Zone":"a"},"AK":"x"}}})", doc));
  // The merged document writes its keys in another case ("app.api" against "App.API") and still
  // lands in the same maps.
  l.MergeIntoFileLayer(doc);
  Value api = l.GetMap("App.API");
  // GetMap gives the subtree with lower-case keys; the nested metadata maps are merged, not
  // replaced, and the untouched timeout stays.
  EXPECT_EQ(ToJSON(api), R"({"ak":"x","metadata":{"env":"prod","zone":"a"},"timeout":30})");
  // A missing path gives an empty map rather than null.
  EXPECT_EQ(ToJSON(l.GetMap("nothing")), "{}");
  // A key written with its dots is found like the nested one.
  ASSERT_FALSE(ParseJSON(R"({"mq.kafka":{"groupId":"g"}})", doc));
  l.MergeIntoFileLayer(doc);
  // "MQ.Kafka.GroupID" is found under the flat key "mq.kafka" because path lookup tries every
  // split at the dots.
  EXPECT_EQ(l.Get("MQ.Kafka.GroupID")->Text(), "g");
}

// A Source whose Load hands out the same fixed list of key/value documents on every call.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::vector<KeyValue> kvs) : kvs_(std::move(kvs)) {}
  Error Load(std::vector<KeyValue>& out) override {
    out = kvs_;
    return {};
  }

 private:
  std::vector<KeyValue> kvs_;
};

// Builds a Reader from in-memory documents, each given the format named by its key's extension.
// When environ is not empty, it also adds an environment source fed with those NAME=value entries,
// then loads and scans the merged tree into out.
Error readAll(std::vector<std::pair<std::string, std::string>> docs, Value& out,
              std::vector<std::string> environ = {}) {
  std::vector<SourcePtr> sources;
  std::vector<KeyValue> kvs;
  for (auto& [k, v] : docs) kvs.push_back(KeyValue{k, v, FormatOfKey(k), false});
  sources.push_back(std::make_unique<MemorySource>(std::move(kvs)));
  if (!environ.empty()) sources.push_back(NewEnvSource({""}, std::move(environ)));
  Reader r(std::move(sources));
  // A failed Load stops here, so Scan never runs on half-read sources.
  if (Error e = r.Load()) return e;
  return r.Scan(out);
}

TEST(ReaderTest, MergeFormatsAndPlaceholders) {
  Value v;
  // The second document overrides a.x, and placeholders are resolved after the merge, so
  // "${a.x}-${a.y}" becomes "2-keep", not "1-keep".
  ASSERT_FALSE(readAll(
      {{"/c/dev.json", R"({"a":{"x":1,"y":"keep"},"list":["${a.y}","${missing:dflt}","${none}"]})"},
       {"/c/dev.json.yaml", "a:\n  x: 2\n  z: \"${a.x}-${a.y}\"\nname: ${ a.y }\n"}},
      v, {"_APP.API.AK=from-env", "PLAIN=1"}));
  // ${missing:dflt} falls back to the text after the colon, ${none} without a default gives "",
  // and spaces inside ${ a.y } are ignored. The environment entry "_APP.API.AK" becomes the nested
  // maps APP, API, AK with their case kept.
  EXPECT_EQ(ToJSON(v),
            R"({"APP":{"API":{"AK":"from-env"}},"PLAIN":"1","a":{"x":2,"y":"keep","z":"2-keep"},)"
            R"("list":["keep","dflt",""],"name":"keep"})");
  // The format is the text after the last dot of the last path part; "/a.b/c" has no dot there, so
  // it has none.
  EXPECT_EQ(FormatOfKey("/vantrel/config/dev.json"), "json");
  EXPECT_EQ(FormatOfKey("/a.b/c"), "");

  Error e = readAll({{"/c/dev.json", "{}"}, {"/c/dev.json.toml", "a = 1"}}, v);
  // A known key with an unsupported format fails the whole read with this text.
  EXPECT_EQ(e.Text(), "unsupported key: /c/dev.json.toml format: toml");
  EXPECT_TRUE(readAll({{"/c/dev.json", "{not json"}}, v));
  // Both unreadable JSON and a document that is a list rather than an object fail.
  EXPECT_TRUE(readAll({{"/c/dev.json", "[1]"}}, v));
}

}  // namespace
}  // namespace kestrune::settings
