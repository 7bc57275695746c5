// Record metadata: tags, type names and the key a decoded field is found by.
#include <cxxabi.h>

#include <cstdlib>

#include "json/json.h"

namespace kestrune::json::detail {
namespace {

// Only the ASCII letters A to Z are folded. Every other byte must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The key is the tag's text before the first comma, or fieldName when that text is empty or the
// tag is null. Of the options after a comma, only "omitempty" is recognised, so ",omitempty" keeps
// fieldName and sets omitEmpty.
FieldMeta parseTag(std::string_view fieldName, const char* tag) {
  FieldMeta m;
  std::string_view t = tag ? std::string_view(tag) : std::string_view();
  size_t comma = t.find(',');
  std::string_view key = t.substr(0, comma);
  m.key = key.empty() ? std::string(fieldName) : std::string(key);
  m.name = fieldName;
  while (comma != std::string_view::npos) {
    t = t.substr(comma + 1);
    comma = t.find(',');
    if (t.substr(0, comma) == "omitempty") m.omitEmpty = true;
  }
  return m;
}

// Everything up to the last "::" is dropped, so "a::b::C" gives "C".
std::string_view lastName(std::string_view qualified) {
  size_t p = qualified.rfind("::");
  return p == std::string_view::npos ? qualified : qualified.substr(p + 2);
}

// When demangling fails, the raw implementation name is used instead. Either way only its last
// component is returned.
std::string typeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string full = status == 0 && d ? d : t.name();
  std::free(d);
  return std::string(lastName(full));
}

// An exact key match anywhere in the list wins over an earlier case-insensitive one. Otherwise the
// first folded match is taken, and -1 means none.
int findField(const FieldMeta* meta, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i) {
    if (meta[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (equalFoldASCII(meta[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestrune::json::detail
