// The value tree of the settings loader and of the configuration-centre
// reader: what a YAML settings file, a JSON/YAML store document or an
// environment variable becomes before it is decoded into a typed record.
//
// Scalars keep the text they were written with ("2.10" stays "2.10" when it
// lands in a text field) together with the kind that YAML or JSON gave them
// (so a number stays a number when the tree is turned back into JSON).
//
//   Value doc;
//   if (Error e = ParseYAML("mq:\n  type: kafka\n", doc)) ...
//   const Value* t = doc.Find("mq.type");   // t->Text() == "kafka"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::settings {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;

  Value() = default;  // null
  static Value Text(std::string s);
  static Value Boolean(bool b);
  static Value Integer(int64_t i);
  // A number with the text it was written in; kind is Int or Float.
  static Value Number(Kind kind, std::string text);
  static Value MakeList(List items = {});
  static Value MakeMap(Map entries = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsScalar() const { return kind_ != Kind::Map && kind_ != Kind::List && kind_ != Kind::Null; }

  // Scalar text: the string itself, a number as written, "true"/"false".
  const std::string& Text() const { return text_; }
  const List& Items() const { return list_; }
  List& Items() { return list_; }
  const Map& Entries() const { return map_; }
  Map& Entries() { return map_; }

  // Entry of a map by exact key, nullptr when absent or not a map.
  const Value* Child(std::string_view key) const;
  // Entry of a map, keys compared without regard to ASCII case.
  const Value* ChildFold(std::string_view key) const;
  // Walks a dotted path through maps (keys compared without regard to
  // case); nullptr when some part is missing or a non-map is met.
  const Value* Find(std::string_view dottedPath) const;

  // Kind name used in decoding errors: "map", "slice", "string", ...
  const char* KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  std::string text_;
  List list_;
  Map map_;
};

// ASCII lower case.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// The same tree with every map key in lower case (also maps inside lists).
Value LowerKeys(const Value& v);

// Deep merge: maps are merged entry by entry, any other value of `src`
// replaces the one in `dst`.
void MergeInto(Value& dst, const Value& src);

// YAML (1.2 core schema) and JSON parsers. Map keys are kept as written.
// ParseYAML reads the first document and refuses a mapping that names one
// key twice ("line 5: mapping key "mq" already defined at line 1"), an alias
// of a node that contains it, and aliases that copy more than about 16 MiB
// of nodes and text in all ("document contains excessive aliasing").
[[nodiscard]] Error ParseYAML(std::string_view text, Value& out);
[[nodiscard]] Error ParseJSON(std::string_view text, Value& out);

// JSON text of a tree: map keys sorted, numbers as numbers, null as null.
std::string ToJSON(const Value& v);

}  // namespace kestrune::settings
