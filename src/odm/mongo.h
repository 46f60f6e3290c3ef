#pragma once
// The generic object-document mapper: stores any record kind in MongoDB and
// keeps both sides of every relation that declares an inverse current.
//
// Every operation runs on the caller's connection (mongo/conn.h): inside a
// transaction of Pool::WithTransaction its reads and writes join that
// transaction's session. The mapper opens no session or transaction itself;
// when an operation fails, the caller's transaction is aborted.
//
// Each operation works on a copy of the caller's record and writes the result
// (id, timestamps, dropped ids) back only when it succeeds, so a transaction
// callback that the driver runs again starts from the same input. Every other
// record whose document an operation writes is noted on the connection
// (Conn::Changed), for the copies of it that must go once the write commits.
#include <string>
#include <string_view>
#include <vector>

#include "model/registry.h"
#include "mongo/conn.h"
#include "odm/metadata.h"
#include "util/error.h"

namespace fendal::odm::mongo {

using Conn = fendal::mongo::Conn;

// The collection of a model (model::CollectionName): "fs.files" for
// "fileInfo", otherwise the English plural of the model name.
std::string_view CollectionForModel(std::string_view model_name);

// Fills `model` from the document with that id (soft-deleted ones too);
// ErrNotFound when there is none.
Error FindByID(const Conn& conn, metadata::Model model, const std::string& id);
// The same, decoding into `model` where it is: a failure may leave it half filled.
Error DecodeByID(const Conn& conn, metadata::Model model, const std::string& id);

// Checks every reference of `model`, with one query per referenced
// collection: a missing single-id target gives ErrForeignKeyNotFound; ids of
// a list that name no record are dropped from the list (the others keep
// their order). Soft-deleted targets count.
Error ValidateForeignKeys(const Conn& conn, metadata::Model model);

// Stores `model` as a new document (a new id when it has none, CreatedAt now)
// and adds it to the other side of every relation with an inverse.
Error Create(const Conn& conn, metadata::Model model,
             const std::vector<model::ModelEntry>& all_models = model::AllModels());

// Replaces the stored document with `model` (UpdatedAt now, UpdatedByUserID =
// current_user_id) and moves the other sides from `old_model` (the stored
// version read by the caller in the same transaction) to `model`.
Error Update(const Conn& conn, metadata::ConstModel old_model, metadata::Model model,
             const std::string& current_user_id,
             const std::vector<model::ModelEntry>& all_models = model::AllModels());

// Marks the document deleted (deletedAt now, deletedBy = current_user_id) and
// removes it from the other side of every relation of `model` (the stored
// version read by the caller).
Error DeleteSoftlyByID(const Conn& conn, metadata::ConstModel model, const std::string& id,
                       const std::string& current_user_id,
                       const std::vector<model::ModelEntry>& all_models = model::AllModels());

// Typed forms, for record structs.
template <class T>
concept Record = requires { T::Info(); };

template <Record T>
Error FindByID(const Conn& conn, T& model, const std::string& id) {
  T found;  // moved into `model` only when the find succeeds
  if (Error err = DecodeByID(conn, metadata::Of(found), id)) return err;
  model = std::move(found);
  return {};
}
template <Record T>
Error ValidateForeignKeys(const Conn& conn, T& model) {
  return ValidateForeignKeys(conn, metadata::Of(model));
}
template <Record T>
Error Create(const Conn& conn, T& model, const std::vector<model::ModelEntry>& all_models = model::AllModels()) {
  return Create(conn, metadata::Of(model), all_models);
}
template <Record T>
Error Update(const Conn& conn, const T& old_model, T& model, const std::string& current_user_id,
             const std::vector<model::ModelEntry>& all_models = model::AllModels()) {
  return Update(conn, metadata::Of(old_model), metadata::Of(model), current_user_id, all_models);
}
template <Record T>
Error DeleteSoftlyByID(const Conn& conn, const T& model, const std::string& id, const std::string& current_user_id,
                       const std::vector<model::ModelEntry>& all_models = model::AllModels()) {
  return DeleteSoftlyByID(conn, metadata::Of(model), id, current_user_id, all_models);
}

}  // namespace fendal::odm::mongo
