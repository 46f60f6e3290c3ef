'use strict';
// Command errors with mongod's numeric codes and code names.

// mongod's name for code 197, an index option it does not know.
const INVALID_INDEX_OPTION = 'InvalidIndex' + 'Spec' + 'ificationOption';

const CODE_NAMES = {
  1: 'InternalError', 2: 'BadValue', 6: 'HostUnreachable', 7: 'HostNotFound', 9: 'FailedToParse',
  11: 'UserNotFound', 13: 'Unauthorized', 14: 'TypeMismatch', 17: 'ProtocolError', 18: 'AuthenticationFailed',
  24: 'LockTimeout', 64: 'WriteConcernFailed', 89: 'NetworkTimeout', 91: 'ShutdownInProgress',
  100: 'UnsatisfiableWriteConcern', 133: 'FailedToSatisfyReadPreference', 134: 'ReadConcernMajorityNotAvailableYet',
  189: 'PrimarySteppedDown', 262: 'ExceededTimeLimit', 334: 'MechanismUnavailable', 9001: 'SocketException',
  10107: 'NotWritablePrimary', 11600: 'InterruptedAtShutdown', 11602: 'InterruptedDueToReplStateChange',
  13435: 'NotPrimaryNoSecondaryOk', 13436: 'NotPrimaryOrSecondary',
  16: 'InvalidLength', 20: 'IllegalOperation', 26: 'NamespaceNotFound', 27: 'IndexNotFound', 28: 'PathNotViable',
  40: 'ConflictingUpdateOperators', 43: 'CursorNotFound', 48: 'NamespaceExists', 50: 'MaxTimeMSExpired',
  52: 'DollarPrefixedFieldName', 59: 'CommandNotFound', 66: 'ImmutableField', 67: 'CannotCreateIndex',
  72: 'InvalidOptions', 73: 'InvalidNamespace', 85: 'IndexOptionsConflict', 86: 'IndexKeySpecsConflict',
  112: 'WriteConflict', 115: 'CommandNotSupported', 168: 'InvalidPipelineOperator', 171: 'CannotIndexParallelArrays',
  197: INVALID_INDEX_OPTION, 225: 'TransactionTooOld', 251: 'NoSuchTransaction',
  256: 'TransactionCommitted', 263: 'OperationNotSupportedInTransaction', 11000: 'DuplicateKey',
  15974: 'Location15974', 15998: 'Location15998', 16410: 'Location16410', 17276: 'Location17276',
  28724: 'Location28724', 31253: 'Location31253', 31254: 'Location31254', 40156: 'Location40156',
  40323: 'Location40323', 40324: 'Location40324', 40415: 'Location40415', 40602: 'Location40602',
  51024: 'Location51024', 51108: 'Location51108', 10065: 'Location10065', 40414: 'Location40414',
  40234: 'Location40234', 28812: 'Location28812', 40228: 'Location40228', 40157: 'Location40157',
  15955: 'Location15955', 15976: 'Location15976', 15981: 'Location15981', 16020: 'Location16020',
  4822819: 'Location4822819', 40392: 'Location40392', 40396: 'Location40396',
};

class MongoError extends Error {
  constructor(code, message, extra = {}) {
    super(message);
    this.code = code;
    this.codeName = CODE_NAMES[code] || `Location${code}`;
    this.labels = extra.labels || [];
    this.extra = extra;
  }
}

const err = (code, message, extra) => new MongoError(code, message, extra);

module.exports = { MongoError, err, CODE_NAMES };
