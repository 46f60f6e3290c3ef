/*
 * Works out, for each record kind and message in the conversion table, which record field meets
 * which message field and by what rule. BindAll feeds the table's entries to one Binder, whose
 * Bind calls BindFields, which picks the message field by name and lets Classify choose the rule
 * from both types. Classify calls Bind again for nested records, so pairs are built depth first
 * and shared through a cache. Mismatches are collected rather than thrown, and a single one makes
 * BindAll return an error in place of the pairs.
 */
#include "serde/binding.h"

#include <cctype>
#include <map>
#include <utility>

#include "model/registry.h"
#include "schema/enum_text.h"
#include "serde/conversion_table.h"

namespace fendal::serde::binding {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using model::FieldInfo;
using model::Kind;
using model::RecordInfo;

const RecordInfo* FindRecord(std::string_view type_name) {
  for (const RecordInfo* info : model::AllRecordInfos())
    if (info->type_name == type_name) return info;
  return nullptr;
}

// Both names must match. A nested pair without a table entry of its own gets an empty span, so its
// fields all meet by API name or derived name.
std::span<const table::FieldRule> RulesOf(const RecordInfo& record, const Descriptor* message) {
  for (const table::Conversion& c : table::kConversions)
    if (c.record == record.type_name && c.message == message->full_name()) return c.rules;
  return {};
}

// Looked up by message alone, unlike the field rules: record kinds that share a message share its
// owner rule.
const table::OwnerRule* OwnerRuleOf(const Descriptor* message) {
  for (const table::OwnerRule& r : table::kOwnerRules)
    if (r.message == message->full_name()) return &r;
  return nullptr;
}

class Binder {
 public:
  // Gives the one Pair for this record and message, building it on first request. The key compares
  // addresses, so a kind is shared only when it is reached through the same RecordInfo object.
  const Pair* Bind(const RecordInfo& record, const Descriptor* message) {
    const auto key = std::make_pair(&record, message);
    if (auto it = bound_.find(key); it != bound_.end()) return it->second;
    auto pair = std::make_unique<Pair>();
    pair->record = &record;
    pair->message = message;
    // Entered before the fields are bound, so that a record which contains its own kind finds this
    // pair instead of recursing without end. The pointer may then name a pair whose fields are
    // still being filled.
    bound_[key] = pair.get();
    BindFields(pair.get());
    const Pair* p = pair.get();
    pairs_.push_back(std::move(pair));  // after its nested pairs
    return p;
  }

  // Notes a mismatch and lets the work go on, so that one run reports them all.
  void Problem(std::string text) { problems_.push_back(std::move(text)); }
  const std::vector<std::string>& problems() const { return problems_; }
  // Hands over ownership and empties the binder, while the cache keeps bare pointers, so this is
  // called last. The nested pointers stay valid as long as the caller keeps the pairs, because
  // moving the vector does not move them.
  std::vector<std::unique_ptr<Pair>> TakePairs() { return std::move(pairs_); }

 private:
  std::string Where(const Pair& p, const FieldInfo& f) const {
    return std::string(p.record->type_name) + "." + std::string(f.name) + " (" + p.message->full_name() + ")";
  }

  void BindFields(Pair* p) {
    const auto rules = RulesOf(*p->record, p->message);
    // A rule whose field has gone from the record would otherwise match nothing and be dropped in
    // silence.
    for (const table::FieldRule& rule : rules)
      if (!p->record->Field(rule.field))
        Problem(std::string(p->record->type_name) + " has no field " + std::string(rule.field) +
                " for its conversion rule");
    for (const FieldInfo& f : p->record->fields) {
      const table::FieldRule* rule = nullptr;
      for (const table::FieldRule& r : rules)
        if (r.field == f.name) rule = &r;
      // These fields get no entry in the pair and are not checked against the message at all.
      if (rule && (rule->treat == table::kByHand || rule->treat == table::kIgnored)) continue;
      // A rename rule goes before the API name, and the name derived from the record's field is
      // the last resort.
      std::string name = rule && rule->treat == table::kRename ? std::string(rule->message_field)
                         : !f.api_name.empty()                  ? std::string(f.api_name)
                                                                : DerivedMessageName(f.name);
      const FieldDescriptor* fd = p->message->FindFieldByName(name);
      if (!fd) {
        Problem(Where(*p, f) + " meets no message field " + name + "; convert it by hand or mark it ignored");
        continue;
      }
      Field field;
      field.record = &f;
      field.message = fd;
      // Without a rule a field goes both ways; kOutOnly clears only in, and kInOnly clears only
      // out.
      field.in = !rule || rule->treat != table::kOutOnly;
      field.out = !rule || rule->treat != table::kInOnly;
      // Classify has already noted the reason, so the field is dropped and the next one is tried.
      if (!Classify(*p, &field)) continue;
      p->fields.push_back(field);
    }
    CheckOwner(p);
  }

  // Chooses field->rule, and field->nested for parts, or notes a problem and returns false. The
  // order of the tests matters: one-of members first, then maps, then lists, and single values
  // last.
  bool Classify(const Pair& p, Field* field) {
    const FieldInfo& f = *field->record;
    const FieldDescriptor* fd = field->message;
    const bool presence = fd->has_presence();
    auto fail = [&] {
      Problem(Where(p, f) + ": a " + model::KindName(f.kind) + " cannot meet " + fd->name() + " of type " +
              fd->type_name() + (fd->is_repeated() ? " (repeated)" : ""));
      return false;
    };
    // Stands last in the conditions below, so that a nested pair is bound only once the kinds
    // agree. It fails when the record field names no nested record.
    auto nested = [&](const Descriptor* message) {
      if (!f.nested) return false;
      field->nested = Bind(*f.nested(), message);
      return true;
    };
    // The "real" one-of leaves out the synthetic one that protobuf makes for a proto3 optional
    // field; such a field goes on to the tests below.
    if (fd->real_containing_oneof()) {
      if (fd->real_containing_oneof()->name() != "owner" || f.kind != Kind::kString ||
          fd->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
        return fail();
      field->rule = Rule::kOwner;
      return true;
    }
    // Must come before the repeated test, because protobuf represents a map as a repeated entry
    // message.
    if (fd->is_map()) {
      const FieldDescriptor* value = fd->message_type()->map_value();
      if (f.kind == Kind::kStringMap && value->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        field->rule = Rule::kStringMap;
        return true;
      }
      if (f.kind == Kind::kRecordMap && value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
          nested(value->message_type())) {
        field->rule = Rule::kPartMap;
        return true;
      }
      return fail();
    }
    if (fd->is_repeated()) {
      if (f.kind == Kind::kStringList && fd->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        field->rule = Rule::kStringList;
        return true;
      }
      if ((f.kind == Kind::kRecordList || f.kind == Kind::kOptRecordList) &&
          fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && nested(fd->message_type())) {
        field->rule = Rule::kPartList;
        return true;
      }
      return fail();
    }
    switch (fd->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // A Timestamp is a message too, but the record holds it as a time, so it is settled before
        // the nested records and never bound as a part.
        if (fd->message_type()->full_name() == "google.protobuf.Timestamp") {
          if (f.kind == Kind::kTime) field->rule = Rule::kTime;
          else if (f.kind == Kind::kOptTime) field->rule = Rule::kOptTime;
          else return fail();
          return true;
        }
        if (f.kind == Kind::kRecord && nested(fd->message_type())) field->rule = Rule::kPart;
        else if (f.kind == Kind::kOptRecord && nested(fd->message_type())) field->rule = Rule::kPartKept;
        else return fail();
        return true;
      case FieldDescriptor::CPPTYPE_ENUM: {
        // The prefix table decides the stored form. RedfishChassisType has the prefix "RCT_", so
        // it is a short enum and may also meet an optional string if the message field has
        // presence. A full-form enum meets only a plain string and must have no presence.
        const bool short_form = !schema::ShortFormPrefix(fd->enum_type()).empty();
        if (short_form && (f.kind == Kind::kString || (f.kind == Kind::kOptString && presence)))
          field->rule = Rule::kShortEnum;
        else if (!short_form && !presence && f.kind == Kind::kString)
          field->rule = Rule::kFullEnum;
        else
          return fail();
        return true;
      }
      default:
        break;
    }
    // Scalars: the record's C++ type and the message's, and whether the record
    // keeps the message's presence.
    struct Meet {
      Kind kind;
      FieldDescriptor::CppType cpp;
      // When true, the message field must have presence, and the rule becomes kKept instead of
      // kValue.
      bool kept;
    };
    static constexpr Meet kMeets[] = {
        {Kind::kString, FieldDescriptor::CPPTYPE_STRING, false},
        {Kind::kOptString, FieldDescriptor::CPPTYPE_STRING, true},
        {Kind::kBool, FieldDescriptor::CPPTYPE_BOOL, false},
        {Kind::kOptBool, FieldDescriptor::CPPTYPE_BOOL, true},
        {Kind::kUint8, FieldDescriptor::CPPTYPE_UINT32, false},  // keeps the low eight bits
        {Kind::kInt32, FieldDescriptor::CPPTYPE_INT32, false},
        {Kind::kUint32, FieldDescriptor::CPPTYPE_UINT32, false},
        {Kind::kOptUint32, FieldDescriptor::CPPTYPE_UINT32, true},
        {Kind::kUint64, FieldDescriptor::CPPTYPE_UINT64, false},
        {Kind::kOptUint64, FieldDescriptor::CPPTYPE_UINT64, true},
        {Kind::kFloat32, FieldDescriptor::CPPTYPE_FLOAT, false},
        {Kind::kOptFloat32, FieldDescriptor::CPPTYPE_FLOAT, true},
        {Kind::kFloat64, FieldDescriptor::CPPTYPE_FLOAT, false},  // rounded to the nearest float out
        {Kind::kFloat64, FieldDescriptor::CPPTYPE_DOUBLE, false},
    };
    // Asks for type() because protobuf gives string and bytes the same C++ type. The table below
    // has no row for kBytes, so a byte string cannot meet a text field.
    if (f.kind == Kind::kBytes && fd->type() == FieldDescriptor::TYPE_BYTES) {
      field->rule = Rule::kBytes;
      return true;
    }
    for (const Meet& m : kMeets) {
      if (m.kind != f.kind || m.cpp != fd->cpp_type()) continue;
      // Without presence an absent value and a zero look the same, so a kOptUint32 cannot meet a
      // plain uint32. The reverse is allowed: a kBool meets an optional bool as kValue. No two
      // rows share both types, so failing here skips no other match.
      if (m.kept && !presence) return fail();
      field->rule = m.kept ? Rule::kKept : Rule::kValue;
      return true;
    }
    return fail();
  }

  // Every member of the owner one-of is bound, and the one-of has its rule.
  void CheckOwner(Pair* p) {
    const google::protobuf::OneofDescriptor* owner = nullptr;
    size_t members = 0;
    for (const Field& f : p->fields)
      if (f.rule == Rule::kOwner) {
        owner = f.message->real_containing_oneof();
        ++members;
      }
    // No bound member means there is nothing to check. Fields converted by hand or ignored are not
    // counted, so a message has either all of its owner members bound or none.
    if (!owner) return;
    const std::string where = std::string(p->record->type_name) + " (" + p->message->full_name() + ")";
    if (members != static_cast<size_t>(owner->field_count()))
      Problem(where + ": every member of the owner one-of needs a record field");
    if (const table::OwnerRule* rule = OwnerRuleOf(p->message)) p->owner_always_send_last = rule->always_send_last;
    else Problem(where + ": the owner one-of has no rule in kOwnerRules");
  }

  std::map<std::pair<const RecordInfo*, const Descriptor*>, const Pair*> bound_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::vector<std::string> problems_;
};

}  // namespace

std::string DerivedMessageName(std::string_view name) {
  // Words start at an upper-case letter after a lower-case letter or a digit,
  // and at the last capital of an acronym that a lower-case word follows
  // ("HTMLColor": html, color); a plural "s" stays with its acronym ("TagIDs").
  std::vector<std::string> words;
  // Both tests answer false past the end, so looking ahead from the last letter is allowed.
  auto upper = [&](size_t i) { return i < name.size() && std::isupper(static_cast<unsigned char>(name[i])); };
  auto lower = [&](size_t i) { return i < name.size() && std::islower(static_cast<unsigned char>(name[i])); };
  for (size_t i = 0; i < name.size(); ++i) {
    // In "HTMLColor" the "C" follows a capital and precedes "o", so it starts a word. In
    // "TagIDsSeen" the "D" precedes an "s" that a capital follows, so it does not, and the result
    // is "tag_ids_seen". The first character always starts a word, which gives words.back() an
    // element.
    const bool starts = i == 0 || (upper(i) && !upper(i - 1)) ||
                        (upper(i) && upper(i - 1) && lower(i + 1) &&
                         !(name[i + 1] == 's' && (i + 2 == name.size() || upper(i + 2))));
    if (starts) words.emplace_back();
    words.back().push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))));
  }
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back('_');
    // Only a whole word is replaced: "UserID" gives "account_id", but "Users" stays "users".
    out += w == "user" ? "account" : w;
  }
  return out;
}

Result<std::vector<std::unique_ptr<Pair>>> BindAll() {
  Binder binder;
  // Holds the messages compiled into this program, so a name is found only if its generated code
  // is linked in.
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const table::Conversion& c : table::kConversions) {
    const RecordInfo* record = FindRecord(c.record);
    const Descriptor* message = pool->FindMessageTypeByName(std::string(c.message));
    if (!record || !message) {
      binder.Problem("no record kind " + std::string(c.record) + " or message " + std::string(c.message));
      continue;
    }
    // The result is not needed here, as the binder keeps the pair. An entry already reached as a
    // nested part comes from the cache and is not added twice.
    binder.Bind(*record, message);
  }
  // All or nothing: one problem withholds every pair, and the error carries one line for each.
  if (!binder.problems().empty()) {
    std::string text;
    for (const std::string& p : binder.problems()) text += p + "\n";
    return Error::New(text);
  }
  return binder.TakePairs();
}

}  // namespace fendal::serde::binding
