/*
 * Checks that the json library matches Go's encoding/json: the exact bytes Marshal writes, how
 * Unmarshal matches keys and treats null, the error texts for wrong kinds and bad syntax, the
 * streaming Decoder, the nesting limit, custom and raw values, field reflection, CopyByJson and
 * masked printing. A few KESTRUNE_JSON records are shared by the tests: Table nested in TableData
 * and SettingStruct inside ReceiveConfig, Kinds with one field per supported type, and Omit for
 * omitempty. Expected outputs are literal Go texts. The marshal helper turns any Marshal error
 * into a test failure so results compare directly with those strings.
 */
#include "json/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "json/print.h"

namespace kestrune::json {
namespace {

// Smallest record; its keys "id" and "title" differ from the field names only in case, which the
// key-folding test relies on.
struct Table {
  std::string Id;
  std::string Title;
};
KESTRUNE_JSON(Table, (Id, "id"), (Title, "title"))

struct TableData {
  std::string Id;
  std::string Name;
  // The JSON key comes from the tag "table", so the C++ name with its underscore never shows in
  // the output.
  Table Table_;
};
KESTRUNE_JSON(TableData, (Id, "id"), (Name, "name"), (Table_, "table"))

struct SettingStruct {
  std::string Project;
  std::string DataType;
  // An optional vector, so the test can show both spellings: absent writes null, present and empty
  // writes [].
  std::optional<std::vector<Table>> Tables;
  std::optional<std::vector<TableData>> TableData_;
};
KESTRUNE_JSON(SettingStruct, (Project, "project"), (DataType, "dataType"), (Tables, "table"),
              (TableData_, "tableData"))

struct ReceiveConfig {
  int Port = 0;
  int Expire = 0;
  SettingStruct Setting;
};
// The record's name given here becomes the type name in decode errors, as in "Go struct field
// ReceiveConfig.port".
KESTRUNE_JSON(ReceiveConfig, (Port, "port"), (Expire, "expire"), (Setting, "setting"))

struct Kinds {
  bool B = false;
  int64_t I = 0;
  uint8_t U8 = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::vector<std::string> List;
  std::optional<std::vector<int>> OptList;
  std::map<std::string, int> M;
  std::unordered_map<int, std::string> IM;
  std::optional<int64_t> Opt;
  std::shared_ptr<Table> Ptr;
  Value Any;
  Error Err;
  std::string NoTag;
};
// NoTag has no tag, so its key is the field name itself, "NoTag".
KESTRUNE_JSON(Kinds, (B, "b"), (I, "i"), (U8, "u8"), (F, "f"), (F32, "f32"), (S, "s"),
              (Bytes, "bytes"), (List, "list"), (OptList, "optList"), (M, "m"), (IM, "im"),
              (Opt, "opt"), (Ptr, "ptr"), (Any, "any"), (Err, "err"), (NoTag))

struct Omit {
  std::string Name;
  std::string Alias;
  std::optional<uint64_t> Limit;
  std::vector<std::string> Group;
  bool Desc = false;
  Value Default;
};
// Name has no omitempty and is always written. The others drop out when empty. For the optional
// Limit only absence counts as empty, and for the Value Default an empty object is still written,
// as the second golden shows.
KESTRUNE_JSON(Omit, (Name, "name"), (Alias, "alias,omitempty"), (Limit, "limit,omitempty"),
              (Group, "group,omitempty"), (Desc, "desc,omitempty"),
              (Default, "defaultValue,omitempty"))

std::string marshal(const auto& v) {
  // EXPECT rather than ASSERT because the helper returns a value; on an error the empty data also
  // fails the caller's comparison.
  auto [data, err] = Marshal(v);
  EXPECT_FALSE(err) << err.Text();
  return data;
}

TEST(Json, RecordsWriteFieldsInOrderAndListsAsNullOrEmpty) {
  SettingStruct s;
  s.Project = "p";
  // A default record: the strings are written as "" and both absent optional lists as null.
  EXPECT_EQ(marshal(s), R"({"project":"p","dataType":"","table":null,"tableData":null})");
  // emplace makes the list present but empty, which now writes [] instead of null.
  s.Tables.emplace();
  s.TableData_ = std::vector<TableData>{{"d1", "n", {"t1", "T"}}};
  EXPECT_EQ(
      marshal(s),
      R"({"project":"p","dataType":"","table":[],"tableData":[{"id":"d1","name":"n","table":{"id":"t1","title":"T"}}]})");

  Omit o;
  EXPECT_EQ(marshal(o), R"({"name":""})");
  // A present zero is kept under omitempty because the optional is not absent; the earlier default
  // Omit left limit out.
  o.Limit = 0;
  o.Alias = "a";
  o.Desc = true;
  o.Default = Value::object();
  EXPECT_EQ(marshal(o), R"({"name":"","alias":"a","limit":0,"desc":true,"defaultValue":{}})");
}

TEST(Json, EncodingGoldens) {
  Kinds k;
  k.Bytes = {'h', 'i', '!', 0xff};
  // Keys sort bytewise, so "C" (upper case) comes before "a" and "b".
  k.M = {{"b", 2}, {"a", 1}, {"C", 3}};
  // Integer keys become strings and sort as text: 1, 10, 2.
  k.IM = {{10, "x"}, {2, "y"}, {1, "z"}};
  // The ordered Value keeps document order in memory, yet it is written with sorted keys at every
  // level, as "m" shows.
  k.Any = Value::parse(R"({"z":1,"a":[1.5,"s",null,true],"m":{"y":1,"b":2}})");
  k.F = 1e21;
  // Written with float precision as 0.1 rather than as the longer double value of 0.1f.
  k.F32 = 0.1f;
  k.Err = PlainError("x");
  EXPECT_EQ(
      marshal(k),
      R"({"b":false,"i":0,"u8":0,"f":1e+21,"f32":0.1,"s":"","bytes":"aGkh/w==","list":[],)"
      R"("optList":null,"m":{"C":3,"a":1,"b":2},"im":{"1":"z","10":"x","2":"y"},"opt":null,)"
      R"("ptr":null,"any":{"a":[1.5,"s",null,true],"m":{"b":2,"y":1},"z":1},"err":{},"NoTag":""})");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case strings[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\x01\x1f\\/", R"("tab\tnl\ncr\r\u0001\u001f\\/")"},
      {"\u2028\u2029中", R"("\u2028\u2029中")"},
      {"bad\xff\xfeok\xe4\xb8", R"("bad\ufffd\ufffdok\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\b\f", R"("\b\f")"},
  };
  for (const auto& c : strings) EXPECT_EQ(marshal(c.in), c.want) << c.in;
  std::string plainHTML;
  AppendString(plainHTML, "<a>&\b", {.escapeHTML = false, .namedBackspaceFormFeed = false});
  EXPECT_EQ(plainHTML, R"("<a>&\u0008")");
  EXPECT_EQ(marshal("a&b"), R"("a\u0026b")");
  // A plain (unordered) nlohmann::json also works both ways; it is written with sorted keys too.
  nlohmann::json plain = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(marshal(plain), R"({"a":[1,2],"b":1})");
  ASSERT_FALSE(Unmarshal(R"({"x":[true]})", plain));
  EXPECT_EQ(plain["x"][0], true);

  struct FloatCase {
    double in;
    std::string want;
  };
  // Boundaries where Go switches to exponent form: 1e20 is written in full and 1e21 is not; 1e-6
  // is written in full and 1e-7 is not. -0 keeps its sign and 5e-324 is the smallest double above
  // zero.
  const FloatCase floats[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {-2.5e300, "-2.5e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : floats) EXPECT_EQ(marshal(c.in), c.want) << c.in;
  EXPECT_EQ(marshal(3.4e38f), "3.4e+38");

  // NaN and infinities have no JSON form, so Marshal returns Go's error text and no data.
  auto [data, err] = Marshal(std::nan(""));
  EXPECT_EQ(err.Text(), "json: unsupported value: NaN");
  EXPECT_EQ(Marshal(-INFINITY).err.Text(), "json: unsupported value: -Inf");
}

TEST(Json, DecodingMatchesKeysExactlyThenFolded) {
  ReceiveConfig rc;
  rc.Expire = 7;
  // "PORT", "Setting" and "datatype" match only after case folding. "ID" inside the table folds
  // onto Id. The unknown key's nested value is skipped whole.
  ASSERT_FALSE(
      Unmarshal(R"({"PORT":1,"unknown":{"x":[1,2]},"Setting":{"Project":"p","datatype":"d",)"
                R"("table":[{"ID":"t","title":"x"}]}})",
                rc));
  EXPECT_EQ(rc.Port, 1);
  EXPECT_EQ(rc.Expire, 7);  // missing keys keep the value
  EXPECT_EQ(rc.Setting.Project, "p");
  EXPECT_EQ(rc.Setting.DataType, "d");
  ASSERT_TRUE(rc.Setting.Tables);
  EXPECT_EQ(rc.Setting.Tables->at(0).Id, "t");
  // tableData is missing from the input, so the optional stays absent.
  EXPECT_FALSE(rc.Setting.TableData_);

  // Two fields differing only in case: the exact key wins, a folded key goes
  // to the first field of that name; later keys overwrite earlier ones.
  Table t;
  ASSERT_FALSE(Unmarshal(R"({"ID":"a","id":"b","Title":"c"})", t));
  EXPECT_EQ(t.Id, "b");
  EXPECT_EQ(t.Title, "c");

  // null keeps plain values and empties optionals, lists and maps.
  Kinds k;
  k.I = 5;
  k.S = "s";
  k.Opt = 1;
  k.List = {"a"};
  k.M = {{"a", 1}};
  k.Any = 1;
  ASSERT_FALSE(
      Unmarshal(R"({"i":null,"s":null,"opt":null,"list":null,"m":null,"any":null,"err":null})", k));
  EXPECT_EQ(k.I, 5);
  EXPECT_EQ(k.S, "s");
  EXPECT_FALSE(k.Opt);
  EXPECT_TRUE(k.List.empty());
  EXPECT_TRUE(k.M.empty());
  EXPECT_TRUE(k.Any.is_null());

  // Maps keep their other keys; untyped numbers become doubles.
  std::map<std::string, Value> m{{"keep", "x"}, {"n", 0}};
  // 12345678901234567890 does not fit int64 and lands as a double; even the whole number 1 becomes
  // a float in a Value.
  ASSERT_FALSE(Unmarshal(R"({"n":1,"big":12345678901234567890,"o":{"b":1,"a":2}})", m));
  EXPECT_EQ(m["keep"], "x");
  EXPECT_TRUE(m["n"].is_number_float());
  EXPECT_EQ(m["big"].get<double>(), 12345678901234567890.0);
  EXPECT_EQ(m["o"].begin().key(), "b");  // document order kept

  // Decoded into the same k as before: "optList":[] makes the optional present and empty, unlike
  // null.
  ASSERT_FALSE(Unmarshal(R"({"bytes":"aGkh/w==","u8":255,"f32":1.5,"im":{"3":"x"},)"
                         R"("ptr":{"id":"p"},"optList":[],"any":"s","b":true})",
                         k));
  EXPECT_EQ(k.Bytes, (std::vector<uint8_t>{'h', 'i', '!', 0xff}));
  // 255 is the largest uint8; -1 into the same field fails below.
  EXPECT_EQ(k.U8, 255);
  EXPECT_EQ(k.F32, 1.5f);
  EXPECT_EQ(k.IM.at(3), "x");
  ASSERT_TRUE(k.Ptr);
  EXPECT_EQ(k.Ptr->Id, "p");
  ASSERT_TRUE(k.OptList);
  EXPECT_TRUE(k.OptList->empty());
  EXPECT_EQ(k.Any, "s");
  EXPECT_TRUE(k.B);

  // Escapes and repairs on the way in.
  std::string s;
  ASSERT_FALSE(Unmarshal(R"("a\u00e9\ud83d\ude00\ud800x\n\/\u003c")", s));
  EXPECT_EQ(s, "a\u00e9\U0001F600\uFFFDx\n/<");
  // A raw invalid byte inside a string is also replaced by U+FFFD when decoding.
  ASSERT_FALSE(Unmarshal("\"\xff\"", s));
  EXPECT_EQ(s, "\uFFFD");
}

TEST(Json, WrongKindsFailWithGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The type named is the innermost record's; the path after it lists the keys from the top. A
  // number's text is printed only when the target is numeric: 1e2 is whole but still fails for
  // int, and 99999999999 overflows it.
  const Case cases[] = {
      {R"({"port":"1"})",
       "json: cannot unmarshal string into Go struct field ReceiveConfig.port of type int"},
      {R"({"port":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field ReceiveConfig.port of type int"},
      {R"({"port":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field ReceiveConfig.port of type int"},
      {R"({"port":99999999999})",
       "json: cannot unmarshal number 99999999999 into Go struct field ReceiveConfig.port of type "
       "int"},
      {R"({"setting":{"dataType":1}})",
       "json: cannot unmarshal number into Go struct field SettingStruct.setting.dataType of type "
       "string"},
      {R"({"setting":{"table":{}}})",
       "json: cannot unmarshal object into Go struct field SettingStruct.setting.table of type "
       "[]Table"},
      {R"({"setting":{"table":[{"id":true}]}})",
       "json: cannot unmarshal bool into Go struct field Table.setting.table.id of type string"},
      {R"({"setting":[]})",
       "json: cannot unmarshal array into Go struct field ReceiveConfig.setting of type "
       "SettingStruct"},
      {R"("x")", "json: cannot unmarshal string into Go value of type ReceiveConfig"},
  };
  for (const auto& c : cases) {
    ReceiveConfig rc;
    Error e = Unmarshal(c.in, rc);
    EXPECT_EQ(e.Text(), c.want) << c.in;
  }

  // The rest of the input is still decoded; the first error is reported.
  ReceiveConfig rc;
  // The bad port is reported, yet expire and setting after it are still filled in.
  Error e = Unmarshal(R"({"port":"x","expire":-1,"setting":{"project":"p"}})", rc);
  EXPECT_EQ(e.Text(),
            "json: cannot unmarshal string into Go struct field ReceiveConfig.port of type int");
  EXPECT_EQ(rc.Expire, -1);
  EXPECT_EQ(rc.Setting.Project, "p");

  Kinds k;
  EXPECT_EQ(Unmarshal(R"({"u8":-1})", k).Text(),
            "json: cannot unmarshal number -1 into Go struct field Kinds.u8 of type uint8");
  // Base64 errors carry no "json:" prefix: a three-character text fails at byte 0 and the '!' at
  // byte 1.
  EXPECT_EQ(Unmarshal(R"({"bytes":"aGk"})", k).Text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Unmarshal(R"({"bytes":"a!=="})", k).Text(), "illegal base64 data at input byte 1");
  EXPECT_EQ(Unmarshal(R"({"err":"x"})", k).Text(),
            "json: cannot unmarshal string into Go struct field Kinds.err of type error");
  EXPECT_EQ(Unmarshal(R"({"im":{"x":"y"}})", k).Text(),
            "json: cannot unmarshal number x into Go struct field Kinds.im of type int");
  // 1e400 overflows float64 and fails, while -1e-400 underflows to 0 and is accepted.
  EXPECT_EQ(Unmarshal(R"({"f":1e400})", k).Text(),
            "json: cannot unmarshal number 1e400 into Go struct field Kinds.f of type float64");
  ASSERT_FALSE(Unmarshal(R"({"f":-1e-400})", k));
  EXPECT_EQ(k.F, 0);
  int i = 0;
  EXPECT_EQ(Unmarshal("[1]", i).Text(), "json: cannot unmarshal array into Go value of type int");
}

TEST(Json, SyntaxErrorsHaveGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Empty, blank and cut input, including the unfinished literal "tru", all read as an unexpected
  // end. In "01" the 0 is a whole value, so the 1 comes after it. A byte above 0x7f is shown as
  // the code point of the same value, so 0xe4 prints as U+00E4.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"plain words", "invalid character 'p' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xe4\xb8\xad", "invalid character '\u00e4' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Value v;
    EXPECT_EQ(Unmarshal(c.in, v).Text(), c.want) << c.in;
  }
  // Nothing is decoded from invalid input.
  Table t;
  // Unmarshal parses the whole text before decoding anything, so the trailing comma fails and Id
  // stays empty.
  EXPECT_TRUE(Unmarshal(R"({"id":"a",})", t));
  EXPECT_EQ(t.Id, "");
}

TEST(Json, DecoderReadsOneValueAtATime) {
  // Three values separated only by whitespace. With UseNumber the decimal text is kept exactly,
  // trailing zero and exponent form included.
  std::istringstream in(R"( {"a":12345678901234567890.50,"b":[1e3]} [2] 3)");
  Decoder d = NewDecoder(in);
  d.UseNumber();
  Value v;
  ASSERT_FALSE(d.Decode(v));
  EXPECT_EQ(v["a"], "12345678901234567890.50");
  EXPECT_EQ(v["b"][0], "1e3");
  std::vector<int> l;
  ASSERT_FALSE(d.Decode(l));
  EXPECT_EQ(l, std::vector<int>{2});
  Number n;
  ASSERT_FALSE(d.Decode(n));
  EXPECT_EQ(n.text, "3");
  EXPECT_EQ(d.Decode(v).Text(), "EOF");

  std::istringstream cut(R"({"a":)");
  Decoder d2(cut);
  // A stream cut inside a value gives "unexpected EOF", unlike Unmarshal's "unexpected end of JSON
  // input".
  EXPECT_EQ(d2.Decode(v).Text(), "unexpected EOF");
  std::istringstream empty("");
  EXPECT_EQ(NewDecoder(empty).Decode(v).Text(), "EOF");

  // Only the first value is taken; what follows stays in the stream.
  std::istringstream rest(R"({"x":1}garbage)");
  Decoder d3(rest);
  // The decoder reads from the stream's buffer and stops after the closing brace, so the same
  // stream still yields the rest.
  ASSERT_FALSE(d3.Decode(v));
  EXPECT_EQ(v["x"].get<double>(), 1.0);
  std::string left;
  rest >> left;
  EXPECT_EQ(left, "garbage");
}

// depth arrays and objects around inner, opened in the order of pattern
// ('[' an array, '{' an object) repeated: nest("[{", 3, "1") is [{"k":[1]}].
std::string nest(std::string_view pattern, size_t depth, std::string_view inner) {
  // Openers are collected front to back and closers in the same order; reversing close pairs them.
  // For "[{" with depth 2, open is [{"k": and close "]}" reverses to "}]".
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    bool array = pattern[i % pattern.size()] == '[';
    open += array ? "[" : "{\"k\":";
    close += array ? ']' : '}';
  }
  return open + std::string(inner) + std::string(close.rbegin(), close.rend());
}

// Follows the first element or member value down, counting each array or object; an empty one
// still counts and ends the walk. [[]] and [[1]] both give 2.
size_t depthOf(const Value& v) {
  size_t d = 0;
  for (const Value* p = &v; p->is_structured(); p = &p->front()) {
    ++d;
    if (p->empty()) break;
  }
  return d;
}

// Runs f on a thread with a stack of 256 KiB, a thirty-second of a worker's:
// the depth of the input must cost no stack (read, converted or freed by
// recursion, 10,000 levels overflow it in every build).
void onSmallStack(const std::function<void()>& f) {
  // 1 << 18 bytes is 256 KiB. A failed ASSERT returns from the helper early, before the thread is
  // started.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{1} << 18), 0);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // pthread_create takes a void pointer, hence the const_cast; run only calls f, and the join
  // keeps f and its captures alive until it returns.
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Json, NestingStopsAtGosDepthWithoutUsingTheStack) {
  struct Case {
    std::string pattern;
    size_t depth;
    std::string inner;
    std::string want;  // "<nil>": decoded, depth levels deep
    std::string what;
  };
  // The limit is 10,000 levels; the error names the opener that first goes past it.
  const std::string overArray = "invalid character '[' exceeded max depth";
  const std::string overObject = "invalid character '{' exceeded max depth";
  // With "[{" the 10,001st opener sits at index 10,000, which is even and so '[', at depth 10,001
  // and 10,002 alike. With "{[" the same index is '{'.
  const Case cases[] = {
      {"[", 9999, "", "<nil>", "arrays under the limit"},
      {"[", 10000, "", "<nil>", "arrays at the limit"},
      {"[", 10000, "1", "<nil>", "a scalar is no level of its own"},
      {"[", 10001, "", overArray, "arrays over the limit"},
      {"[", 100000, "1", overArray, "arrays far over the limit"},
      {"{", 10000, "null", "<nil>", "objects at the limit"},
      {"{", 10001, "null", overObject, "objects over the limit"},
      {"[{", 10000, "1", "<nil>", "mixed at the limit"},
      {"[{", 10001, "1", overArray, "mixed over the limit"},
      {"[{", 10002, "1", overArray, "the first bracket too deep is named"},
      {"{[", 10002, "1", overObject, "the first brace too deep is named"},
  };
  onSmallStack([&] {
    for (const auto& c : cases) {
      std::string in = nest(c.pattern, c.depth, c.inner);
      Value v;
      EXPECT_EQ(Unmarshal(in, v).Text(), c.want) << c.what;
      if (c.want == "<nil>") {
        EXPECT_EQ(depthOf(v), c.depth) << c.what;
      }

      // The streaming Decoder must give the same result as Unmarshal for the same text.
      std::istringstream stream(in);
      Value streamed;
      EXPECT_EQ(NewDecoder(stream).Decode(streamed).Text(), c.want) << c.what;
    }
    // Into a record, the depth counts from the outermost brace, and the
    // failure is the decode error its caller reports.
    ReceiveConfig rc;
    // The record's brace plus 9,999 arrays is 10,000 levels, so it parses and then fails as the
    // wrong kind for setting; 10,000 arrays make 10,001 and fail as syntax.
    EXPECT_EQ(Unmarshal(R"({"port":1,"setting":)" + nest("[", 9999, "") + "}", rc).Text(),
              "json: cannot unmarshal array into Go struct field ReceiveConfig.setting of type "
              "SettingStruct");
    EXPECT_EQ(Unmarshal(R"({"port":1,"setting":)" + nest("[", 10000, "") + "}", rc).Text(),
              overArray);
  });
}

// MarshalJSON returns spaced text with a '<' inside a string; the encoder compacts and
// HTML-escapes it. UnmarshalJSON receives the value's raw text with the surrounding whitespace
// trimmed and the inner spacing kept.
struct Custom {
  std::string inner;
  MarshalResult MarshalJSON() const { return {"{ \"v\" : \"" + inner + "<\" }", Error()}; }
  Error UnmarshalJSON(std::string_view raw) {
    inner = std::string(raw);
    return Error();
  }
};

TEST(Json, CustomAndRawValues) {
  Custom c{"x"};
  EXPECT_EQ(marshal(c), R"({"v":"x\u003c"})");
  ASSERT_FALSE(Unmarshal(R"( [1, 2] )", c));
  EXPECT_EQ(c.inner, "[1, 2]");
  // The quote in inner closes the value early as "", so '<' follows the pair; the error names the
  // type and that syntax error.
  Custom bad{"\""};
  EXPECT_EQ(Marshal(bad).err.Text(),
            "json: error calling MarshalJSON for type Custom: invalid character '<' after object "
            "key:value pair");

  std::map<std::string, RawMessage> raw;
  // RawMessage keeps the value's bytes as written, inner space included; marshalling compacts them
  // and writes null for "n".
  ASSERT_FALSE(Unmarshal(R"({"a":{"b": [1]},"n":null})", raw));
  EXPECT_EQ(raw["a"].data, R"({"b": [1]})");
  EXPECT_EQ(marshal(raw), R"({"a":{"b":[1]},"n":null})");
  // Number is written as its text unchanged, trailing zero kept, and text that is no JSON number
  // is rejected.
  EXPECT_EQ(marshal(Number{"1.50"}), "1.50");
  EXPECT_EQ(Marshal(Number{"x"}).err.Text(), "json: invalid number literal \"x\"");
}

TEST(Json, ForEachFieldVisitsKeysInOrder) {
  Table t{"i", "t"};
  std::string seen;
  // A non-const record gives mutable fields, so the appended "!" stays in t.
  forEachField(t, [&](std::string_view key, auto& field) {
    seen += std::string(key) + "=" + field + ";";
    field += "!";
  });
  EXPECT_EQ(seen, "id=i;title=t;");
  EXPECT_EQ(t.Id, "i!");
  const Kinds k;
  std::vector<std::string> keys;
  // A const record gives const fields; all 16 entries of the Kinds list are visited, ending with
  // the untagged one.
  forEachField(k, [&](std::string_view key, const auto&) { keys.emplace_back(key); });
  EXPECT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.back(), "NoTag");
  EXPECT_EQ(RecordName<ReceiveConfig>(), "ReceiveConfig");
  static_assert(IsRecord<Table> && !IsRecord<int>);
}

TEST(Json, CopyByJson) {
  ReceiveConfig src;
  src.Port = 9;
  src.Setting.Project = "p";
  const ReceiveConfig* none = nullptr;
  ReceiveConfig* noDst = nullptr;
  // A nullptr literal picks the nullptr_t overloads; dst is checked before src, so both null
  // reports dst.
  EXPECT_EQ(CopyByJson(nullptr, nullptr).Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(noDst, none).Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(noDst, &src).Text(), "dst cannot be nil");
  ReceiveConfig dst;
  dst.Expire = 3;
  EXPECT_EQ(CopyByJson(&dst, none).Text(), "src cannot be nil");
  EXPECT_EQ(CopyByJson(&dst, nullptr).Text(), "src cannot be nil");

  // A NaN Value cannot be marshalled, and the error is wrapped with the marshal prefix.
  Value badSrc = std::nan("");
  EXPECT_EQ(CopyByJson(&dst, &badSrc).Text(),
            "unable to marshal src: json: unsupported value: NaN");

  // Every ReceiveConfig field is written without omitempty, so dst's Expire of 3 is overwritten
  // with 0.
  ASSERT_FALSE(CopyByJson(&dst, &src));
  EXPECT_EQ(dst.Port, 9);
  EXPECT_EQ(dst.Expire, 0);  // the source names every field
  EXPECT_EQ(dst.Setting.Project, "p");

  // Into a map: other keys stay, numbers become doubles; a wrong kind fails
  // after filling what it could.
  std::map<std::string, Value> m{{"keep", true}};
  // The map gains the source's keys and keeps its own; port arrives as a double.
  ASSERT_FALSE(CopyByJson(&m, &src));
  EXPECT_EQ(m["keep"], true);
  EXPECT_TRUE(m["port"].is_number_float());

  // Sorted, "expire" is written before "port", yet port is still decoded after the expire error.
  std::map<std::string, Value> partial{{"expire", "x"}, {"port", 5}};
  ReceiveConfig into;
  Error e = CopyByJson(&into, &partial);
  EXPECT_EQ(e.Text(),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field "
            "ReceiveConfig.expire of type int");
  EXPECT_EQ(into.Port, 5);
}

// Password and Token are marked secret; Partition has no tag, so its key is its name.
struct Broker {
  std::string Host;
  std::string Password;
  std::string Token;
  Duration Wait{};
  std::optional<int> Partition;
  Table Topic;
};
KESTRUNE_JSON(Broker, (Host, "host"), (Password, "password", json::Secret),
              (Token, "token", json::Secret), (Wait, "wait"), (Partition), (Topic, "topic"))
void goFormat(std::string& out, const Broker& b, bool plus) { PrintRecord(out, b, plus); }
void goFormat(std::string& out, const Table& t, bool plus) { PrintRecord(out, t, plus); }

// What the settings log relies on: the list's order under the C++ names, a
// set secret masked and an unset one left empty, durations as Go writes them.
TEST(Json, PrintRecordPrintsTheFieldListWithSecretsMasked) {
  // The set password is masked, the empty token stays empty, 90 seconds print as 1m30s and the
  // absent partition as <nil>. Without field names the empty token leaves two spaces.
  Broker b{"mqtt", "p4ss", "", std::chrono::seconds(90), std::nullopt, {"t1", "x"}};
  EXPECT_EQ(Sprintf("%+v", b),
            "{Host:mqtt Password:****** Token: Wait:1m30s Partition:<nil> Topic:{Id:t1 Title:x}}");
  EXPECT_EQ(Sprintf("%v", b), "{mqtt ******  1m30s <nil> {t1 x}}");
}

}  // namespace
}  // namespace kestrune::json
