// "%+v" of a record declared with KESTRUNE_JSON, from the record's one field
// list: the settings records print this way, so a field added to the list
// is decoded, written as JSON and printed alike.
//
//   KESTRUNE_JSON(Broker, (Host, "host"), (Password, "password", json::Secret), (Wait, "wait"))
//   void goFormat(std::string& out, const Broker& b, bool plus) { json::PrintRecord(out, b, plus);
//   } Sprintf("%+v", broker);   // {Host:mqtt Password:****** Wait:1m30s}
//
// Fields print in the list's order under their C++ names: a secret masked
// (MaskSecret: an empty one stays empty), a Duration in Go's text, anything
// else as Sprintf prints it (a record field through its own goFormat).
#pragma once

#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "json/json.h"

namespace kestrune::json {

template <class T>
void PrintRecord(std::string& out, const T& v, bool plus) {
  RecordPrinter p(out, plus);
  detail::forEachFieldMeta(v, [&p](const detail::FieldMeta& m, const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, Duration>) {
      p.field(m.name, PrintedDuration{field});
    } else if constexpr (std::is_same_v<F, std::string>) {
      if (m.secret) {
        p.field(m.name, MaskSecret(field));
      } else {
        p.field(m.name, field);
      }
    } else {
      p.field(m.name, field);
    }
  });
  p.end();
}

}  // namespace kestrune::json
