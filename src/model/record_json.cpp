// JSON text of records (the configuration content key form).
#include "model/field_ops.h"

namespace fendal::model {

Error RecordJson(const RecordInfo& info, const void* record, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (f.json_key.empty()) continue;
    // Times and nested records are never empty for JSON text.
    if (f.json_omit && f.kind != Kind::kTime && f.kind != Kind::kRecord && f.IsEmpty(record)) continue;
    if (!first) out->push_back(',');
    first = false;
    JsonString(f.json_key, out);
    out->push_back(':');
    if (Error err = f.ops->json(f, f.Addr(record), out)) return err;
  }
  out->push_back('}');
  return {};
}

Error AnyJson(const Any& v, std::string* out) {
  struct Visitor {
    std::string* out;
    Error operator()(std::monostate) { out->append("null"); return {}; }
    Error operator()(bool b) { out->append(b ? "true" : "false"); return {}; }
    Error operator()(int32_t i) { out->append(std::to_string(i)); return {}; }
    Error operator()(int64_t i) { out->append(std::to_string(i)); return {}; }
    Error operator()(double d) { return JsonFloat(d, 64, out); }
    Error operator()(const std::string& s) { JsonString(s, out); return {}; }
    Error operator()(const AnyList& l) {
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out->push_back(',');
        if (Error err = AnyJson(l[i], out)) return err;
      }
      out->push_back(']');
      return {};
    }
    Error operator()(const AnyMap& m) { return AnyMapJson(m, out); }
  };
  return std::visit(Visitor{out}, v.value);
}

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
