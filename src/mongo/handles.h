#pragma once
// Owning handles of the libmongoc objects the store makes. Documents made on
// the heap are model::BsonDoc; documents built in place are mongo::Bson.
#include <mongoc/mongoc.h>

#include "util/handle.h"

namespace fendal::mongo {

using Uri = Handle<mongoc_uri_t, mongoc_uri_destroy>;
using ClientPool = Handle<mongoc_client_pool_t, mongoc_client_pool_destroy>;
using Database = Handle<mongoc_database_t, mongoc_database_destroy>;
using Collection = Handle<mongoc_collection_t, mongoc_collection_destroy>;
using Cursor = Handle<mongoc_cursor_t, mongoc_cursor_destroy>;
using ClientSession = Handle<mongoc_client_session_t, mongoc_client_session_destroy>;
using WriteConcern = Handle<mongoc_write_concern_t, mongoc_write_concern_destroy>;
using TransactionOpts = Handle<mongoc_transaction_opt_t, mongoc_transaction_opts_destroy>;
using ApmCallbacks = Handle<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>;

}  // namespace fendal::mongo
