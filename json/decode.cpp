// The decoder's untyped parts: type errors and json::Value from the tree.
#include "json/json.h"

namespace kestrune::json::detail {

void DecodeState::typeError(std::string_view value, const std::string& type) {
  if (err) return;
  std::string msg = "json: cannot unmarshal ";
  msg += value;
  if (!structName.empty() || !fieldStack.empty()) {
    msg += " into Go struct field ";
    msg += structName;
    msg += '.';
    for (size_t i = 0; i < fieldStack.size(); ++i) {
      if (i) msg += '.';
      msg += fieldStack[i];
    }
  } else {
    msg += " into Go value";
  }
  msg += " of type ";
  msg += type;
  err = PlainError(std::move(msg));
}

const char* kindName(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::False:
    case Node::Kind::True:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

namespace {

// Sets v to a scalar node's value, or to an empty array or object for a
// container; true when the container has elements still to be filled in.
bool startValue(DecodeState& st, const Node& n, Value& v) {
  switch (n.kind) {
    case Node::Kind::Null:
      v = Value();
      return false;
    case Node::Kind::False:
      v = false;
      return false;
    case Node::Kind::True:
      v = true;
      return false;
    case Node::Kind::String:
      v = n.text;
      return false;
    case Node::Kind::Number: {
      if (st.useNumber) {
        v = n.text;
        return false;
      }
      double d = 0;
      if (!parseFloat(n.text, d)) {
        st.typeError("number " + n.text, "float64");
        v = Value();
        return false;
      }
      v = d;
      return false;
    }
    case Node::Kind::Array:
      v = Value::array();
      v.get_ref<Value::array_t&>().reserve(n.children.size());
      return !n.children.empty();
    case Node::Kind::Object:
      v = Value::object();
      return !n.children.empty();
  }
  v = Value();
  return false;
}

}  // namespace

// Without recursion, like the parser: the tree may nest 10,000 deep.
Value toValue(DecodeState& st, const Node& root) {
  struct Open {
    const Node* node;
    Value* value;
    size_t next = 0;  // the next child to convert
  };
  Value out;
  std::vector<Open> open;
  if (startValue(st, root, out)) open.push_back({&root, &out});
  while (!open.empty()) {
    Open& o = open.back();
    if (o.next == o.node->children.size()) {
      open.pop_back();
      continue;
    }
    size_t i = o.next++;
    const Node& child = o.node->children[i];
    // Only the innermost open value grows, so the values on the stack stay
    // where they are. A repeated key overwrites the earlier value, as in Go.
    Value* slot =
        o.node->kind == Node::Kind::Array ? &o.value->emplace_back() : &(*o.value)[o.node->keys[i]];
    if (startValue(st, child, *slot)) open.push_back({&child, slot});
  }
  return out;
}

}  // namespace kestrune::json::detail
