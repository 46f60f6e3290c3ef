#pragma once
// The generic object-document mapper: stores any record kind in MongoDB and
// keeps both sides of every relation that declares an inverse current.
//
// Every operation runs inside the caller's session and transaction: each read
// and write goes through ctx.Session() (when set) on `db`, which must come
// from the same client. The mapper opens no session or transaction itself;
// when an operation fails, the caller aborts its transaction.
//
// Each operation works on a copy of the caller's record and writes the result
// (id, timestamps, dropped ids) back only when it succeeds, so a transaction
// callback that the driver runs again starts from the same input.
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "util/context.h"
#include "model/registry.h"
#include "odm/metadata.h"
#include "util/error.h"

namespace fendal::odm::mongo {

// The account written as "updatedBy" on related records when a new record
// names no creator.
inline constexpr const char* kSystemCreatorID = "blmkmfd5jj89vu275l3g";

// The cause of a failure that came from a conflict with a concurrent
// transaction (the server labels it "TransientTransactionError"). The mapper
// returns such failures wrapped around this value (the text is the server's);
// a transaction callback must hand the label back to the driver, through
// FailTransactionCallback, so that the driver runs the callback again.
inline const Error ErrTransientTransaction = Error::New("TransientTransactionError");
inline bool IsTransientTransactionError(const Error& err) { return err.Wraps(ErrTransientTransaction); }

// For a mongoc_client_session_with_transaction callback that failed with
// `err`: fills `*error` with the error's text and, for a transient failure,
// `*reply` with the label that makes the driver retry. Returns false (what the
// callback returns).
bool FailTransactionCallback(const Error& err, bson_t** reply, bson_error_t* error);

// "fs.files" for "fileInfo", otherwise the English plural of the model name.
std::string CollectionForModel(std::string_view modelName);

// Fills `model` from the document with that id (soft-deleted ones too);
// ErrNotFound when there is none.
Error FindByID(const Context& ctx, mongoc_database_t* db, metadata::Model model, const std::string& id);

// Checks every reference of `model`: a missing single-id target gives
// ErrForeignKeyNotFound; ids of a list that name no record are dropped from
// the list (the others keep their order). Soft-deleted targets count.
Error ValidateForeignKeys(const Context& ctx, mongoc_database_t* db, metadata::Model model);

// Stores `model` as a new document (a new id when it has none, CreatedAt now)
// and adds it to the other side of every relation with an inverse.
Error Create(const Context& ctx, mongoc_database_t* db, metadata::Model model,
             const std::vector<model::ModelEntry>& allModels = model::AllModels());

// Replaces the stored document with `model` (UpdatedAt now, UpdatedByUserID =
// currentUserID) and moves the other sides from `oldModel` (the stored version
// read by the caller in the same transaction) to `model`.
Error Update(const Context& ctx, mongoc_database_t* db, metadata::ConstModel oldModel, metadata::Model model,
             const std::string& currentUserID,
             const std::vector<model::ModelEntry>& allModels = model::AllModels());

// Marks the document deleted (deletedAt now, deletedBy = currentUserID) and
// removes it from the other side of every relation of `model` (the stored
// version read by the caller).
Error DeleteSoftlyByID(const Context& ctx, mongoc_database_t* db, metadata::ConstModel model, const std::string& id,
                       const std::string& currentUserID,
                       const std::vector<model::ModelEntry>& allModels = model::AllModels());

// Typed forms, for record structs.
template <class T>
concept Record = requires { T::Info(); };

template <Record T>
Error FindByID(const Context& ctx, mongoc_database_t* db, T& model, const std::string& id) {
  return FindByID(ctx, db, metadata::Of(model), id);
}
template <Record T>
Error ValidateForeignKeys(const Context& ctx, mongoc_database_t* db, T& model) {
  return ValidateForeignKeys(ctx, db, metadata::Of(model));
}
template <Record T>
Error Create(const Context& ctx, mongoc_database_t* db, T& model,
             const std::vector<model::ModelEntry>& allModels = model::AllModels()) {
  return Create(ctx, db, metadata::Of(model), allModels);
}
template <Record T>
Error Update(const Context& ctx, mongoc_database_t* db, const T& oldModel, T& model, const std::string& currentUserID,
             const std::vector<model::ModelEntry>& allModels = model::AllModels()) {
  return Update(ctx, db, metadata::Of(oldModel), metadata::Of(model), currentUserID, allModels);
}
template <Record T>
Error DeleteSoftlyByID(const Context& ctx, mongoc_database_t* db, const T& model, const std::string& id,
                       const std::string& currentUserID,
                       const std::vector<model::ModelEntry>& allModels = model::AllModels()) {
  return DeleteSoftlyByID(ctx, db, metadata::Of(model), id, currentUserID, allModels);
}

}  // namespace fendal::odm::mongo
