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

void AnyJson(const Any& v, std::string* out) {
  struct Visitor {
    std::string* out;
    void operator()(std::monostate) { out->append("null"); }
    void operator()(bool b) { out->append(b ? "true" : "false"); }
    void operator()(int32_t i) { out->append(std::to_string(i)); }
    void operator()(int64_t i) { out->append(std::to_string(i)); }
    void operator()(double d) {
      if (JsonFloat(d, 64, out)) out->append("null");
    }
    void operator()(const std::string& s) { JsonString(s, out); }
    void operator()(const AnyList& l) {
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out->push_back(',');
        AnyJson(l[i], out);
      }
      out->push_back(']');
    }
    void operator()(const AnyMap& m) {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) out->push_back(',');
        first = false;
        JsonString(k, out);
        out->push_back(':');
        AnyJson(val, out);
      }
      out->push_back('}');
    }
  };
  std::visit(Visitor{out}, v.value);
}

}  // namespace fendal::model
