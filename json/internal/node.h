// Parsed JSON text and the parser's entry points (json/parse.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::json::detail {

// Parsed JSON text: the tree the typed decoders walk.
struct Node {
  enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // String: unescaped; Number: the literal
  std::vector<Node> children;     // Array elements; Object values
  std::vector<std::string> keys;  // Object keys, same order as children
  size_t begin = 0, end = 0;      // the value's bytes in the source

  Node() = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  // Takes the tree apart without recursion: input may nest 10,000 deep.
  ~Node();
};

// Go's scanner nests arrays and objects no deeper than this.
constexpr size_t kMaxDepth = 10000;
// Parses one complete JSON text (trailing blanks allowed), nested at most
// maxDepth deep.
Error parseAll(std::string_view data, Node& out, size_t maxDepth = kMaxDepth);
// Parses the next value from a stream; `buf` receives the bytes read.
Error parseStream(std::streambuf* sb, std::string& buf, Node& out);
// Whether s is exactly one JSON number literal.
bool isValidNumber(std::string_view s);

}  // namespace kestrune::json::detail
