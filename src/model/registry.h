#pragma once
// The registry of record kinds that relations may target, model names and
// collection names.
#include <string>
#include <string_view>
#include <vector>

#include "model/field_table.h"
#include "util/error.h"

namespace fendal::model {

struct ModelEntry {
  std::string_view name;    // model name, "device"
  const RecordInfo* info;   // info->New() gives a blank record of the kind
};

// The 30 registered kinds, in model-name order ("action" .. "user").
// "application" and the two Redfish kinds are not registered.
const std::vector<ModelEntry>& AllModels();
// The registered kind of that model name, or nullptr.
const RecordInfo* FindModel(std::string_view model_name);
// A blank record of a registered kind; empty RecordPtr for an unknown name.
RecordPtr NewModel(std::string_view model_name);

// Every record kind of the list in model/kinds.h: the registered ones in
// model-name order, then the three no relation targets.
const std::vector<const RecordInfo*>& RecordKinds();
// Every record kind and value record with a field table (33 kinds + values).
const std::vector<const RecordInfo*>& AllRecordInfos();

// The collection of the record kind with that model name, or of a model a
// relation names ("netbootProfile"): "fs.files" for "fileInfo", otherwise the
// English plural of the model name. Every name is made once, from the kinds
// list and the field tables, when the process first asks; any other name has
// none (empty). The text lives as long as the process.
std::string_view CollectionName(std::string_view model_name);
// The collection of a record kind: CollectionOf(Device::Info()) or
// CollectionOf<Device>().
inline std::string_view CollectionOf(const RecordInfo& kind) { return CollectionName(kind.model_name); }
template <class T>
std::string_view CollectionOf() {
  return CollectionOf(T::Info());
}

// The account written as the updater of related records when a new record
// names no creator.
inline constexpr std::string_view kSystemCreatorID = "blmkmfd5jj89vu275l3g";

// Checks what spans two tables of `kinds`: every kind keeps its id under
// "_id"; every inverse names a field of the target that points back; every
// account owner names a single-id field of the target. Empty on success;
// otherwise the error text starts with "Malformed tag". Tags themselves are
// read and checked while compiling. The process runs this once while it
// starts (a failure is fatal); nothing runs it on first use.
Error CheckFieldTables(const std::vector<const RecordInfo*>& kinds = RecordKinds());

}  // namespace fendal::model
