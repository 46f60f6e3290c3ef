// JSON text of records (the configuration content key form).
#include "model/field_ops.h"

namespace fendal::model {

// Text is appended to whatever out already holds, in table order, and a field without a JSON key
// is left out. When a field's writer fails, the unfinished object stays in out, so a caller must
// not use the text after an error.
Error RecordJson(const RecordInfo& info, const void* record, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (f.json_key.empty()) continue;
    // Times and nested records are never empty for JSON text.
    if (f.json_omit && f.kind != Kind::kTime && f.kind != Kind::kRecord && f.IsEmpty(record)) continue;
    // The comma depends on what was written, not on the position in the table, so a skipped first
    // field leaves no stray comma behind the brace.
    if (!first) out->push_back(',');
    first = false;
    JsonString(f.json_key, out);
    out->push_back(':');
    if (Error err = f.ops->json(f, f.Addr(record), out)) return err;
  }
  out->push_back('}');
  return {};
}

// Calls itself for lists and AnyMapJson for maps, which calls back here, so nesting of any shape
// is written depth first. The first error inside ends the whole value.
Error AnyJson(const Any& v, std::string* out) {
  switch (v.kind()) {
    case Any::Kind::kNull: out->append("null"); return {};
    case Any::Kind::kBool: out->append(*v.Get<bool>() ? "true" : "false"); return {};
    case Any::Kind::kInt32: out->append(std::to_string(*v.Get<int32_t>())); return {};
    case Any::Kind::kInt64: out->append(std::to_string(*v.Get<int64_t>())); return {};
    case Any::Kind::kDouble: return JsonFloat(*v.Get<double>(), 64, out);
    case Any::Kind::kTime: return JsonTime(*v.Get<Time>(), out);
    case Any::Kind::kText: JsonString(*v.Get<AnyText>(), out); return {};
    case Any::Kind::kList: {
      const AnyList& l = *v.Get<AnyList>();
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out->push_back(',');
        if (Error err = AnyJson(l[i], out)) return err;
      }
      out->push_back(']');
      return {};
    }
    case Any::Kind::kMap: return AnyMapJson(*v.Get<AnyMap>(), out);
  }
  return {};
}

// Entries follow the map's own iteration order, and an empty map gives {}.
Error AnyMapJson(const AnyMap& m, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) out->push_back(',');
    first = false;
    JsonString(k, out);
    out->push_back(':');
    if (Error err = AnyJson(val, out)) return err;
  }
  out->push_back('}');
  return {};
}

}  // namespace fendal::model
