/*
 * Spells out, one macro per audit column, the row that ties a member of T to its stored key and
 * API name, for a record table to splice into its initializer. T must have every member a macro
 * names, so the two group macros suit records of different shapes.
 */
#pragma once
// Audit field rows shared by the record tables (include after field_ops.h, in
// table definitions only).
#define FENDAL_CREATED_AT(T) F<&T::CreatedAt>("CreatedAt", "createdAt").Api("created_at")
#define FENDAL_CREATED_BY(T) F<&T::CreatedByUserID>("CreatedByUserID", "createdBy").Api("created_by_account_id")
// Omit keeps the key out of the document while the value is empty; the two created rows lack it.
#define FENDAL_DELETED_AT(T) F<&T::DeletedAt>("DeletedAt", "deletedAt").Omit().Api("deleted_at")
#define FENDAL_DELETED_BY(T) F<&T::DeletedByUserID>("DeletedByUserID", "deletedBy").Omit().Api("deleted_by_account_id")
#define FENDAL_UPDATED_AT(T) F<&T::UpdatedAt>("UpdatedAt", "updatedAt").Omit().Api("updated_at")
#define FENDAL_UPDATED_BY(T) F<&T::UpdatedByUserID>("UpdatedByUserID", "updatedBy").Omit().Api("updated_by_account_id")
#define FENDAL_AUDIT_FULL(T)                                                                    \
  FENDAL_CREATED_AT(T), FENDAL_CREATED_BY(T), FENDAL_DELETED_AT(T), FENDAL_DELETED_BY(T),       \
      FENDAL_UPDATED_AT(T), FENDAL_UPDATED_BY(T)
// ChassisType, DeviceType, HatType.
#define FENDAL_AUDIT_NO_DELETED_BY(T) \
  FENDAL_CREATED_AT(T), FENDAL_CREATED_BY(T), FENDAL_DELETED_AT(T), FENDAL_UPDATED_AT(T), FENDAL_UPDATED_BY(T)
