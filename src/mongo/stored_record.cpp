/*
 * Decodes a stored BSON document into a record and, when the decoder refuses it, logs the model
 * name and the document's id before handing the same error back to the caller.
 */
#include "mongo/stored_record.h"

#include "dao/errors.h"
#include "mongo/bson.h"
#include "mongo/storage_logger.h"

namespace fendal::mongo {

std::string StoredID(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "_id")) return {};
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* text = bson_iter_utf8(&it, &len);
    return std::string(text, len);
  }
  // The value is copied alone into a new document, so an integer id 7 appears inside an object
  // with the key "_id", not bare.
  Bson one;
  bson_append_value(one.get(), "_id", 3, bson_iter_value(&it));
  return one.Json();
}

Error DecodeStored(const model::RecordInfo& info, const bson_t* doc, void* record, std::string_view failure) {
  Error err = model::DecodeBson(info, doc, record);
  if (err)
    dao::LogDaoError(StorageLogger().WithField("model", info.model_name).WithField("id", StoredID(doc)), err,
                     failure.empty() ? kUndecodableRecord : failure);
  return err;
}

}  // namespace fendal::mongo
