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

// Every record kind and value record with a field table (33 kinds + values).
const std::vector<const RecordInfo*>& AllRecordInfos();

// "fs.files" for "fileInfo", otherwise the English plural of the model name.
std::string CollectionName(std::string_view model_name);

// Checks every table once: relation tags well formed, inverse stored keys
// present on the target and pointing back. Empty on success; otherwise the
// error text starts with "Malformed tag". Tags are also checked while
// compiling; this covers what spans two tables.
Error CheckFieldTables();

}  // namespace fendal::model
