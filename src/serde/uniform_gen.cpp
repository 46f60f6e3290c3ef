// Writes the uniform conversions: for every record kind and message that the
// conversion table binds (serde/binding.h), FromPB and ToPB overloads that
// convert every bound field with the generated accessors, as fast as code
// written by hand. The resource conversions call them and add their own
// exceptions. Run by the build: uniform_gen <header> <source>.
#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "serde/binding.h"
#include "util/write_if_changed.h"

namespace {

using fendal::serde::binding::Field;
using fendal::serde::binding::Pair;
using fendal::serde::binding::Rule;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using fendal::model::Kind;
using fendal::WriteIfChanged;

// The C++ name protobuf gives a message or enum: containing types joined by
// "_", in the namespace of the package.
template <class D>
std::string CppName(const D* d) {
  std::string name = d->name();
  for (const Descriptor* c = d->containing_type(); c; c = c->containing_type()) name = c->name() + "_" + name;
  std::string ns = d->file()->package();
  for (size_t i; (i = ns.find('.')) != std::string::npos;) ns.replace(i, 1, "::");
  return "::" + ns + "::" + name;
}

// Accessor name of a field: protobuf appends "_" to C++ keywords.
std::string Accessor(const FieldDescriptor* fd) {
  static const std::set<std::string> kKeywords = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
      "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
      "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
      "namespace", "new", "not", "operator", "or", "private", "protected", "public", "register", "return",
      "short", "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true", "try",
      "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while"};
  return kKeywords.count(fd->name()) ? fd->name() + "_" : fd->name();
}

std::string RecordName(const Pair& p) { return "::fendal::model::" + std::string(p.record->type_name); }

// Whether reading a message of the pair can fail: a time out of range or an
// enum number that the short form cannot hold, here or in a nested part.
// Pairs come nested first, so one pass in order settles them all.
std::set<const Pair*> FalliblePairs(const std::vector<std::unique_ptr<Pair>>& pairs) {
  std::set<const Pair*> fallible;
  for (const auto& p : pairs)
    for (const Field& f : p->fields)
      if (f.in && (f.rule == Rule::kTime || f.rule == Rule::kOptTime || f.rule == Rule::kShortEnum ||
                   (f.nested && fallible.count(f.nested))))
        fallible.insert(p.get());
  return fallible;
}

// The declaration of a pair's FromPB: an error for the pairs that can fail.
std::string FromPBSignature(const Pair& p, bool fallible, bool definition) {
  const char* unused = definition ? "[[maybe_unused]] " : "";
  return std::string(fallible ? "Error" : "void") + " FromPB(" + unused + "const " + CppName(p.message) + "& " +
         "m, " + unused + RecordName(p) + "* r)";
}

class Writer {
 public:
  explicit Writer(std::set<const Pair*> fallible) : fallible_(std::move(fallible)) {}

  void FromPB(const Pair& p) {
    const bool fallible = fallible_.count(&p) > 0;
    out_ << FromPBSignature(p, fallible, true) << " {\n";
    for (const Field& f : p.fields)
      if (f.in) In(f);
    if (fallible) out_ << "  return {};\n";
    out_ << "}\n\n";
  }

  void ToPB(const Pair& p) {
    out_ << "void ToPB([[maybe_unused]] const " << RecordName(p) << "& r, [[maybe_unused]] " << CppName(p.message)
         << "* m) {\n";
    bool owner_done = false;
    for (const Field& f : p.fields) {
      if (!f.out) continue;
      if (f.rule == Rule::kOwner) {
        if (!owner_done) Owner(p);
        owner_done = true;
        continue;
      }
      Out(f);
    }
    out_ << "}\n\n";
  }

  std::string str() const { return out_.str(); }

 private:
  void In(const Field& f) {
    const std::string F = "r->" + std::string(f.record->name);
    const std::string a = Accessor(f.message);
    const std::string get = "m." + a + "()";
    const std::string has = "m.has_" + a + "()";
    const std::string field = "\"" + f.message->name() + "\"";
    auto& o = out_;
    switch (f.rule) {
      case Rule::kValue:
      case Rule::kOwner:
        if (f.record->kind == Kind::kUint8) o << "  " << F << " = static_cast<uint8_t>(" << get << ");\n";
        else o << "  " << F << " = " << get << ";\n";
        break;
      case Rule::kKept:
        o << "  if (" << has << ") " << F << " = " << get << ";\n";
        break;
      case Rule::kBytes:
        o << "  if (!" << get << ".empty()) " << F << ".emplace(" << get << ".begin(), " << get << ".end());\n";
        break;
      case Rule::kTime:
        o << "  if (" << has << ") {\n    Result<model::Time> t = util::TimeOrZero(&" << get << ", " << field
          << ");\n    if (!t) return t.error();\n    " << F << " = *t;\n  }\n";
        break;
      case Rule::kOptTime:
        o << "  if (" << has << ") {\n    Result<std::optional<model::Time>> t = util::TimeOrNil(&" << get << ", "
          << field << ");\n    if (!t) return t.error();\n    " << F << " = *t;\n  }\n";
        break;
      case Rule::kStringList:
        o << "  if (!" << get << ".empty()) " << F << ".emplace(" << get << ".begin(), " << get << ".end());\n";
        break;
      case Rule::kStringMap:
        o << "  if (!" << get << ".empty()) {\n    auto& out = " << F << ".emplace();\n    for (const auto& [k, v] : "
          << get << ") out.emplace(k, v);\n  }\n";
        break;
      case Rule::kShortEnum: {
        const std::string call = "ShortFormFromPB(" + CppName(f.message->enum_type()) + "_descriptor(), " + get +
                                 ", " + field + ", &" + F + (f.record->kind == Kind::kOptString ? ".emplace()" : "") +
                                 ")";
        if (f.message->has_presence())
          o << "  if (" << has << ") {\n    if (Error err = " << call << ") return err;\n  }\n";
        else
          o << "  if (Error err = " << call << ") return err;\n";
        break;
      }
      case Rule::kFullEnum:
        o << "  " << F << " = schema::FullForm(" << CppName(f.message->enum_type()) << "_descriptor(), " << get
          << ");\n";
        break;
      case Rule::kPart:
        o << "  if (" << has << ") " << Nested(f, get + ", &" + F) << "\n";
        break;
      case Rule::kPartKept:
        o << "  if (" << has << ") " << Nested(f, get + ", &" + F + ".emplace()") << "\n";
        break;
      case Rule::kPartList: {
        const bool opt = f.record->kind == Kind::kOptRecordList;
        o << "  {\n    auto& out = " << F << ".emplace();\n    out.reserve(" << get << ".size());\n"
          << "    for (const auto& e : " << get << ") "
          << Nested(f, std::string("e, &out.emplace_back()") + (opt ? ".emplace()" : "")) << "\n  }\n";
        break;
      }
      case Rule::kPartMap:
        o << "  {\n    auto& out = " << F << ".emplace();\n    for (const auto& [k, v] : " << get << ") "
          << Nested(f, "v, &out[k]") << "\n  }\n";
        break;
    }
  }

  // The call of a nested pair's FromPB, passing its failure on.
  std::string Nested(const Field& f, const std::string& args) const {
    if (fallible_.count(f.nested)) return "{\n    if (Error err = FromPB(" + args + ")) return err;\n  }";
    return "FromPB(" + args + ");";
  }

  void Out(const Field& f) {
    const std::string F = "r." + std::string(f.record->name);
    const std::string a = Accessor(f.message);
    const std::string set = "m->set_" + a;
    const std::string mut = "m->mutable_" + a + "()";
    auto& o = out_;
    switch (f.rule) {
      case Rule::kValue:
        if (f.record->kind == Kind::kString) o << "  if (!" << F << ".empty()) " << set << "(" << F << ");\n";
        else if (f.message->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && f.record->kind == Kind::kFloat64)
          o << "  " << set << "(static_cast<float>(" << F << "));\n";
        else o << "  " << set << "(" << F << ");\n";
        break;
      case Rule::kKept:
        o << "  if (" << F << ") " << set << "(*" << F << ");\n";
        break;
      case Rule::kBytes:
        o << "  if (" << F << ") " << mut << "->assign(" << F << "->begin(), " << F << "->end());\n";
        break;
      case Rule::kTime:
        o << "  util::TimestampPB(" << F << ", " << mut << ");\n";
        break;
      case Rule::kOptTime:
        o << "  if (" << F << ") util::TimestampPB(*" << F << ", " << mut << ");\n";
        break;
      case Rule::kStringList:
        o << "  if (" << F << ") " << mut << "->Add(" << F << "->begin(), " << F << "->end());\n";
        break;
      case Rule::kStringMap:
        o << "  if (" << F << ") " << mut << "->insert(" << F << "->begin(), " << F << "->end());\n";
        break;
      case Rule::kShortEnum:
      case Rule::kFullEnum: {
        const bool opt = f.record->kind == Kind::kOptString;
        const std::string e = CppName(f.message->enum_type());
        const std::string value = std::string("static_cast<") + e + ">(schema::" +
                                  (f.rule == Rule::kShortEnum ? "FromShortForm(" : "FromFullForm(") + e +
                                  "_descriptor(), " + (opt ? "*" : "") + F + "))";
        if (opt) o << "  if (" << F << ") " << set << "(" << value << ");\n";
        else if (f.message->has_presence()) o << "  if (!" << F << ".empty()) " << set << "(" << value << ");\n";
        else o << "  " << set << "(" << value << ");\n";
        break;
      }
      case Rule::kPart:
        o << "  ToPB(" << F << ", " << mut << ");\n";
        break;
      case Rule::kPartKept:
        o << "  if (" << F << ") ToPB(*" << F << ", " << mut << ");\n";
        break;
      case Rule::kPartList: {
        const bool opt = f.record->kind == Kind::kOptRecordList;
        o << "  if (" << F << ") {\n    auto* out = " << mut << ";\n    out->Reserve(static_cast<int>(" << F
          << "->size()));\n    for (const auto& e : *" << F << ") ";
        if (opt) o << "{\n      auto* x = out->Add();\n      if (e) ToPB(*e, x);\n    }\n  }\n";
        else o << "ToPB(e, out->Add());\n  }\n";
        break;
      }
      case Rule::kPartMap:
        o << "  if (" << F << ") {\n    auto* out = " << mut << ";\n    for (const auto& [k, v] : *" << F
          << ") ToPB(v, &(*out)[k]);\n  }\n";
        break;
      case Rule::kOwner:
        break;
    }
  }

  // The first member whose record field is not empty; else the last one
  // (with empty text) when the one-of is always sent.
  void Owner(const Pair& p) {
    std::vector<const Field*> members;
    for (const Field& f : p.fields)
      if (f.rule == Rule::kOwner) members.push_back(&f);
    std::sort(members.begin(), members.end(), [](const Field* a, const Field* b) {
      return a->message->index_in_oneof() < b->message->index_in_oneof();
    });
    for (size_t i = 0; i < members.size(); ++i) {
      const std::string F = "r." + std::string(members[i]->record->name);
      const bool unconditional = i + 1 == members.size() && p.owner_always_send_last;
      out_ << "  " << (i == 0 ? "" : "else ");
      if (!unconditional) out_ << "if (!" << F << ".empty()) ";
      out_ << "m->set_" << Accessor(members[i]->message) << "(" << F << ");\n";
    }
  }

  std::set<const Pair*> fallible_;
  std::ostringstream out_;
};

constexpr const char* kBanner =
    "// Generated by uniform_gen from the record field tables, the message descriptors and\n"
    "// serde/conversion_table.h: do not edit.\n";

std::string Header(const std::vector<std::unique_ptr<Pair>>& pairs, const std::set<const Pair*>& fallible) {
  std::set<std::string> records, messages;
  for (const auto& p : pairs) {
    records.insert(std::string(p->record->type_name));
    messages.insert(CppName(p->message).substr(std::string("::fendal::store::v1::").size()));
  }
  std::ostringstream o;
  o << kBanner << "#pragma once\n\n#include \"util/error.h\"\n\nnamespace fendal::model {\n";
  for (const auto& r : records) o << "struct " << r << ";\n";
  o << "}  // namespace fendal::model\n\nnamespace fendal::store::v1 {\n";
  for (const auto& m : messages) o << "class " << m << ";\n";
  o << "}  // namespace fendal::store::v1\n\n"
    << "// Every field that the shared rules convert. FromPB fills a blank record; where\n"
    << "// it can fail (a refused time or enum value, INVALID_ARGUMENT) it returns the error.\n"
    << "namespace fendal::serde::uniform {\n\n";
  for (const auto& p : pairs) {
    const bool can_fail = fallible.count(p.get()) > 0;
    o << (can_fail ? "[[nodiscard]] " : "") << FromPBSignature(*p, can_fail, false) << ";\n";
    o << "void ToPB(const " << RecordName(*p) << "& r, " << CppName(p->message) << "* m);\n";
  }
  o << "\n}  // namespace fendal::serde::uniform\n";
  return o.str();
}

std::string Source(const std::vector<std::unique_ptr<Pair>>& pairs, const std::set<const Pair*>& fallible) {
  std::set<std::string> includes;
  for (const auto& p : pairs) {
    std::string file = p->message->file()->name();
    includes.insert(file.substr(0, file.size() - std::string(".proto").size()) + ".pb.h");
  }
  std::ostringstream o;
  o << kBanner << "#include \"serde/uniform.h\"\n\n";
  for (const auto& i : includes) o << "#include \"" << i << "\"\n";
  o << "#include \"model/model.h\"\n#include \"schema/enum_text.h\"\n#include \"serde/field_rules.h\"\n"
    << "#include \"serde/util_time.h\"\n\nnamespace fendal::serde::uniform {\n\n";
  Writer w(fallible);
  for (const auto& p : pairs) {
    w.FromPB(*p);
    w.ToPB(*p);
  }
  o << w.str() << "}  // namespace fendal::serde::uniform\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: uniform_gen <header> <source>\n";
    return 2;
  }
  auto pairs = fendal::serde::binding::BindAll();
  if (!pairs.ok()) {
    std::cerr << "uniform_gen: the conversion table does not bind:\n" << pairs.error().Text();
    return 1;
  }
  const std::set<const Pair*> fallible = FalliblePairs(*pairs);
  if (!WriteIfChanged(argv[1], Header(*pairs, fallible)) || !WriteIfChanged(argv[2], Source(*pairs, fallible))) {
    std::cerr << "uniform_gen: cannot write " << argv[1] << " or " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
