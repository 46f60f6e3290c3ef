#pragma once
// How libmongoc failures become errors.
#include <mongoc/mongoc.h>

#include "util/error.h"

namespace fendal::mongo {

// The cause of a failure that came from a conflict with a concurrent
// transaction (the server labels it "TransientTransactionError"). Such
// failures wrap this value (the text is the server's); WithTransaction hands
// the label back to the driver, which runs the transaction again.
inline const Error ErrTransientTransaction = Error::New("TransientTransactionError");
inline bool IsTransientTransactionError(const Error& err) { return err.Wraps(ErrTransientTransaction); }

// What a direct read of one document gives when there is none, where a
// caller wants the database's own answer rather than dao::ErrNotFound.
inline const Error ErrNoDocuments = Error::New("mongo: no documents in result");

// The cause of a write refused by a unique index (server code 11000). Such
// failures wrap this value and keep the server's text.
inline const Error ErrDuplicateKey = Error::New("duplicate key");
inline bool IsDuplicateKeyError(const Error& err) { return err.Wraps(ErrDuplicateKey); }

// The error of a failed driver call; `reply` (may be null) is the server's
// reply, whose transient label is kept.
Error DriverError(const bson_error_t& error, const bson_t* reply = nullptr);

}  // namespace fendal::mongo
