'use strict';
// Database commands: argument checking, sessions and transactions, cursors and the CRUD,
// aggregation and index commands.
const B = require('bson');
const V = require('./values');
const Q = require('./query');
const A = require('./aggregate');
const U = require('./update');
const S = require('./storage');
const FP = require('./failpoint');
const AUTH = require('./auth');
const { err, MongoError } = require('./errors');
const { sizeOf } = require('./bsonio');

const MAX_BSON = 16 * 1024 * 1024;
const BATCH_BYTES = MAX_BSON - 64 * 1024; // leaves room for the reply's envelope
const TXN_LIFETIME_MS = 60 * 1000;
// How long a plain write waits for a transaction's lock without a maxTimeMS of its own: a little
// beyond the transaction lifetime, by which the transaction has ended one way or the other.
const LOCK_WAIT_MS = TXN_LIFETIME_MS + 5000;
const lockWait = (ctx) => (ctx && ctx.maxTimeMS > 0 ? ctx.maxTimeMS : LOCK_WAIT_MS);

const GENERIC = new Set(['$db', 'lsid', 'txnNumber', 'autocommit', 'startTransaction', '$clusterTime',
  '$readPreference', 'readConcern', 'writeConcern', 'comment', 'maxTimeMS', 'apiVersion', 'apiStrict',
  'apiDeprecationErrors', '$client', 'mayBypassWriteBlocking']);

const state = {
  config: { host: '127.0.0.1', port: 0, replSet: null },
  electionId: new B.ObjectId('7fffffff0000000000000001'),
  startedAt: new Date(),
  cursors: new Map(),
  sessions: new Map(),
  nextConnectionId: 1,
};

// ---- helpers -----------------------------------------------------------------------------------

const int = (v) => (V.isNumber(v) ? V.toNumber(v) : undefined);

function boolArg(cmd, name, v) {
  if (v === undefined) return false;
  if (typeof v === 'boolean') return v;
  if (V.isNumber(v)) return V.toNumber(v) !== 0;
  throw err(14, `BSON field '${cmd}.${name}' is the wrong type '${V.typeName(v)}', expected types '[bool, long, int, decimal, double]'`);
}

function docArg(cmd, name, v, optional = true) {
  if (v === undefined && optional) return undefined;
  if (!(v instanceof Map)) throw err(14, `BSON field '${cmd}.${name}' is the wrong type '${V.typeName(v)}', expected type 'object'`);
  return v;
}

function nonNegInt(cmd, name, v) {
  if (v === undefined) return undefined;
  if (!V.isNumber(v)) throw err(14, `BSON field '${cmd}.${name}' is the wrong type '${V.typeName(v)}', expected types '[long, int, decimal, double]'`);
  const n = V.toNumber(v);
  if (!Number.isInteger(n)) throw err(2, `BSON field '${cmd}.${name}' value must be an integer, actual value '${n}'`);
  if (n < 0) throw err(51024, `BSON field '${name}' value must be >= 0, actual value '${n}'`);
  return n;
}

function checkFields(name, body, allowed) {
  for (const k of body.keys()) {
    if (k === name || GENERIC.has(k) || allowed.has(k)) continue;
    throw err(40415, `BSON field '${name}.${k}' is an unknown field.`);
  }
}

function collName(name, body) {
  const v = body.get(name);
  if (typeof v !== 'string') {
    throw err(73, `collection name has invalid type ${V.typeName(v)}`);
  }
  S.validateCollName(body.get('$db'), v);
  return v;
}

function checkReadConcern(rc) {
  if (rc === undefined) return;
  if (!(rc instanceof Map)) throw err(14, "BSON field 'readConcern' is the wrong type");
  for (const [k, v] of rc) {
    if (k === 'level') {
      if (!['local', 'majority', 'linearizable', 'available', 'snapshot'].includes(v)) {
        throw err(9, `BSON field 'ReadConcernArgs.level' has an invalid value '${v}'`);
      }
    } else if (k !== 'afterClusterTime' && k !== 'afterOpTime' && k !== 'atClusterTime' && k !== 'provenance') {
      throw err(40415, `BSON field 'ReadConcernArgs.${k}' is an unknown field.`);
    }
  }
}

function checkWriteConcern(wc) {
  if (wc === undefined) return;
  if (!(wc instanceof Map)) throw err(14, "BSON field 'writeConcern' is the wrong type");
  for (const [k, v] of wc) {
    if (k === 'w') {
      if (!(V.isNumber(v) || typeof v === 'string' || v instanceof Map)) throw err(14, `w has to be a number, string, or object`);
      if (typeof v === 'string' && v !== 'majority') throw err(79, `Unrecognized write concern mode: ${v}`);
      if (V.isNumber(v) && V.toNumber(v) < 0) throw err(9, 'w cannot be negative');
    } else if (!['j', 'wtimeout', 'fsync', 'wtimeoutMS', 'provenance', 'getLastError'].includes(k)) {
      throw err(40415, `BSON field 'WriteConcern.${k}' is an unknown field.`);
    }
  }
}

function newCursorId() {
  let id;
  do {
    id = B.Long.fromBigInt(BigInt.asIntN(64, (BigInt(Math.floor(Math.random() * 2 ** 31)) << 32n) | BigInt(Math.floor(Math.random() * 2 ** 32))));
  } while (id.isZero() || id.isNegative() || state.cursors.has(id.toString()));
  return id;
}

// Takes the next batch off a result list: at most `count` documents and below the byte cap.
function takeBatch(cur, count) {
  const out = [];
  let bytes = 0;
  while (cur.pos < cur.docs.length && (count === undefined || count === 0 || out.length < count)) {
    const d = cur.docs[cur.pos];
    const s = sizeOf(d);
    if (out.length && bytes + s > BATCH_BYTES) break;
    out.push(d);
    bytes += s;
    cur.pos++;
  }
  return out;
}

function cursorReply(ns, docs, batchSize, { singleBatch = false, ctx, first = true }) {
  const cur = { ns, docs, pos: 0, lsid: ctx.lsidKey };
  // A first batch size of 0 opens the cursor without returning anything yet.
  const batch = batchSize === 0 ? [] : takeBatch(cur, batchSize === undefined ? 101 : batchSize);
  let id = B.Long.ZERO;
  if (!singleBatch && cur.pos < docs.length) {
    id = newCursorId();
    cur.lastUse = Date.now();
    state.cursors.set(id.toString(), cur);
  }
  return { cursor: { [first ? 'firstBatch' : 'nextBatch']: batch, id, ns }, ok: 1 };
}

// The visible documents of a collection, or those matching `filter` (found by index where one fits).
function viewOf(ctx, dbName, name, filter) {
  const coll = S.getColl(dbName, name);
  return filter ? S.matchEntries(coll, filter, ctx.txn).map(([, d]) => d) : S.scan(coll, ctx.txn);
}

// ---- hello -------------------------------------------------------------------------------------

function hello(body, ctx, legacy) {
  const host = state.config.host.includes(':') ? `[${state.config.host}]` : state.config.host;
  const me = `${host}:${state.config.port}`;
  const r = {};
  if (body.has('helloOk')) r.helloOk = true;
  const client = body.get('client');
  const app = client instanceof Map && client.get('application');
  if (app instanceof Map && typeof app.get('name') === 'string') ctx.conn.appName = app.get('name');
  if (legacy) r.ismaster = true; else r.isWritablePrimary = true;
  if (state.config.replSet) {
    Object.assign(r, {
      hosts: [me], setName: state.config.replSet, setVersion: 1, secondary: false, primary: me, me,
      electionId: state.electionId,
      lastWrite: {
        opTime: { ts: new B.Timestamp({ t: Math.floor(Date.now() / 1000), i: 1 }), t: B.Long.fromNumber(1) },
        lastWriteDate: new Date(Math.floor(Date.now() / 1000) * 1000),
      },
    });
  }
  AUTH.helloFields(body, ctx.conn, r);
  Object.assign(r, {
    maxBsonObjectSize: MAX_BSON, maxMessageSizeBytes: 48000000, maxWriteBatchSize: 100000,
    localTime: new Date(), logicalSessionTimeoutMinutes: 30, connectionId: ctx.connectionId,
    minWireVersion: 0, maxWireVersion: 17, readOnly: false, ok: 1,
  });
  return r;
}

// ---- sessions and transactions ---------------------------------------------------------------

const TXN_COMMANDS = new Set(['find', 'getMore', 'killCursors', 'aggregate', 'insert', 'update', 'delete',
  'findAndModify', 'distinct', 'commitTransaction', 'abortTransaction']);
const WRITE_COMMANDS = new Set(['insert', 'update', 'delete', 'findAndModify']);

function sessionOf(body) {
  const lsid = body.get('lsid');
  if (lsid === undefined) return null;
  if (!(lsid instanceof Map) || !(lsid.get('id') instanceof B.Binary)) throw err(14, "BSON field 'lsid.id' is missing or not a UUID");
  const key = V.canon(lsid.get('id'));
  let s = state.sessions.get(key);
  if (!s) {
    s = { key, txnNumber: -1n, txn: null, retry: null, lastUse: Date.now() };
    state.sessions.set(key, s);
  }
  s.lastUse = Date.now();
  return s;
}

function noSuchTxn(n) {
  return err(251, `Transaction with { txnNumber: ${n} } has been aborted.`, { labels: ['TransientTransactionError'] });
}

// Works out the transaction a command belongs to; gives {session, txn, retry}.
function resolveSession(name, body) {
  const session = sessionOf(body);
  const tn = body.get('txnNumber');
  const ac = body.get('autocommit');
  const st = body.get('startTransaction');
  if (tn === undefined) {
    if (ac !== undefined || st !== undefined) throw err(50768, 'txnNumber must be provided for multi-document transactions');
    return { session, txn: null };
  }
  if (!session) throw err(50768, 'Transaction number requires a session ID to also be specified');
  if (!state.config.replSet) throw err(20, 'Transaction numbers are only allowed on a replica set member or mongos');
  if (!(tn instanceof B.Long)) throw err(14, "BSON field 'txnNumber' is the wrong type, expected type 'long'");
  const n = tn.toBigInt();
  if (ac === undefined) {
    // Retryable write.
    if (st !== undefined) throw err(50768, 'txnNumber must be provided for multi-document transactions');
    if (!WRITE_COMMANDS.has(name)) throw err(50768, `Command ${name} does not support retryable writes or transactions outside of autocommit:false`);
    if (n < session.txnNumber) throw err(225, `Retryable write with txnNumber ${n} is prohibited on session because a newer retryable write with txnNumber ${session.txnNumber} has already started on this session.`);
    return { session, txn: null, retryNumber: n };
  }
  if (ac !== false) throw err(72, 'autocommit must be false when specified');
  if (!TXN_COMMANDS.has(name)) throw err(263, `Cannot run '${name}' in a multi-document transaction.`);
  if (n < session.txnNumber) throw err(225, `Cannot start transaction ${n} on session because a newer transaction ${session.txnNumber} has already started.`);
  if (st !== undefined) {
    if (st !== true) throw err(72, 'startTransaction must be true');
    if (n === session.txnNumber) {
      throw err(251, `Given transaction number ${n} does not match any in-progress transactions. The active transaction number is ${session.txnNumber}`);
    }
    if (body.has('writeConcern') && name !== 'commitTransaction' && name !== 'abortTransaction') {
      throw err(72, 'writeConcern is not allowed within a multi-statement transaction');
    }
    const rc = body.get('readConcern');
    if (rc instanceof Map && rc.get('level') && !['local', 'majority', 'snapshot'].includes(rc.get('level'))) {
      throw err(72, `The readConcern level must be either 'local' (default), 'majority' or 'snapshot' in order to run in a transaction.`);
    }
    if (session.txn) session.txn.abort();
    session.txnNumber = n;
    session.txn = new S.Txn(session, n);
    return { session, txn: session.txn };
  }
  if (n > session.txnNumber) {
    throw err(251, `Given transaction number ${n} does not match any in-progress transactions. The active transaction number is ${session.txnNumber}`, { labels: ['TransientTransactionError'] });
  }
  const txn = session.txn;
  if (name === 'commitTransaction' || name === 'abortTransaction') return { session, txn, ending: true };
  if (!txn || txn.txnNumber !== n || txn.state !== 'inProgress') {
    if (txn && txn.state === 'committed') throw err(256, `Transaction ${n} has been committed.`);
    throw noSuchTxn(n);
  }
  if (body.has('readConcern')) throw err(72, 'Only the first command in a transaction may specify a readConcern');
  if (body.has('writeConcern')) throw err(72, 'writeConcern is not allowed within a multi-statement transaction');
  return { session, txn };
}

function commitTransaction(body, ctx) {
  const { session } = ctx;
  const txn = session && session.txn;
  const n = body.get('txnNumber') ? body.get('txnNumber').toBigInt() : undefined;
  if (!txn || n === undefined || txn.txnNumber !== n) throw noSuchTxn(n);
  if (txn.state === 'committed') return { ok: 1 };
  if (txn.state !== 'inProgress') throw noSuchTxn(n);
  txn.commit();
  return { ok: 1 };
}

function abortTransaction(body, ctx) {
  const { session } = ctx;
  const txn = session && session.txn;
  const n = body.get('txnNumber') ? body.get('txnNumber').toBigInt() : undefined;
  if (!txn || n === undefined || txn.txnNumber !== n) throw noSuchTxn(n);
  if (txn.state === 'committed') throw err(256, `Transaction ${n} has been committed.`);
  if (txn.state !== 'inProgress') throw noSuchTxn(n);
  txn.abort();
  return { ok: 1 };
}

function endSessions(body) {
  const list = body.get('endSessions');
  if (!Array.isArray(list)) throw err(14, "BSON field 'endSessions' is the wrong type, expected type 'array'");
  for (const l of list) {
    if (!(l instanceof Map) || !(l.get('id') instanceof B.Binary)) continue;
    const key = V.canon(l.get('id'));
    const s = state.sessions.get(key);
    if (s) { if (s.txn) s.txn.abort(); state.sessions.delete(key); }
    for (const [id, c] of state.cursors) if (c.lsid === key) state.cursors.delete(id);
  }
  return { ok: 1 };
}

// Kills the sessions named, as mongod does: their open transactions are aborted (so what they hold is
// released at once) and their cursors closed, while the sessions themselves live on. An empty list
// names every session of the user, which on this one-user server is every session.
function killSessions(body) {
  const list = body.get('killSessions');
  if (!Array.isArray(list)) throw err(14, "BSON field 'killSessions' is the wrong type, expected type 'array'");
  const named = new Set();
  for (const l of list) {
    if (!(l instanceof Map)) throw err(14, "BSON field 'killSessions' is the wrong type, expected type 'object'");
    if (!(l.get('id') instanceof B.Binary)) throw err(40414, "BSON field 'KillSessionsCmdFromClient.killSessions.id' is missing but a required field");
    named.add(V.canon(l.get('id')));
  }
  const killed = (key) => list.length === 0 || named.has(key);
  for (const [key, s] of state.sessions) if (killed(key) && s.txn) s.txn.abort();
  for (const [id, c] of state.cursors) if (c.lsid && killed(c.lsid)) state.cursors.delete(id);
  return { ok: 1 };
}

// Ends transactions that outlive the lifetime limit, idle cursors and sessions.
function reap() {
  const now = Date.now();
  for (const t of [...S.activeTxns]) if (now - t.startedAt > TXN_LIFETIME_MS) t.abort();
  for (const [id, c] of state.cursors) if (now - c.lastUse > 10 * 60 * 1000) state.cursors.delete(id);
  for (const [k, s] of state.sessions) {
    if (now - s.lastUse > 30 * 60 * 1000 && (!s.txn || s.txn.state !== 'inProgress')) state.sessions.delete(k);
  }
}

// ---- reads -------------------------------------------------------------------------------------

const FIND_FIELDS = new Set(['filter', 'sort', 'projection', 'hint', 'skip', 'limit', 'batchSize', 'singleBatch',
  'collation', 'let', 'allowDiskUse', 'noCursorTimeout', 'allowPartialResults', 'tailable', 'awaitData',
  'oplogReplay', 'min', 'max', 'returnKey', 'showRecordId', 'readOnce', 'term']);

function checkHint(coll, hint) {
  if (hint === undefined) return;
  const found = coll && coll.indexes.some((ix) =>
    (typeof hint === 'string' && ix.name === hint) || (hint instanceof Map && V.canon(hint) === V.canon(ix.key)));
  if (hint instanceof Map && hint.size === 1 && hint.has('$natural')) return;
  if (!found && coll) throw err(2, 'error processing query: planner returned error :: caused by :: hint provided does not correspond to an existing index');
}

function checkCollation(c) {
  if (c === undefined) return;
  if (!(c instanceof Map) || c.get('locale') !== 'simple') throw err(2, 'collations other than {locale: "simple"} are not supported by the test server');
}

function find(body, ctx) {
  checkFields('find', body, FIND_FIELDS);
  const name = collName('find', body);
  const dbName = body.get('$db');
  const filter = docArg('find', 'filter', body.get('filter')) || new Map();
  const sort = docArg('find', 'sort', body.get('sort'));
  const projection = docArg('find', 'projection', body.get('projection'));
  const skip = nonNegInt('find', 'skip', body.get('skip'));
  const limit = nonNegInt('find', 'limit', body.get('limit'));
  const batchSize = nonNegInt('find', 'batchSize', body.get('batchSize'));
  const singleBatch = boolArg('find', 'singleBatch', body.get('singleBatch'));
  for (const f of ['tailable', 'awaitData', 'returnKey', 'showRecordId', 'oplogReplay']) {
    if (boolArg('find', f, body.get(f))) throw err(2, `find option '${f}' is not supported by the test server`);
  }
  if (body.has('min') || body.has('max')) throw err(2, "find options 'min' and 'max' are not supported by the test server");
  checkCollation(body.get('collation'));
  checkReadConcern(body.get('readConcern'));
  Q.compileFilter(filter);
  const sorter = sort && sort.size ? A.compileSort(sort) : null;
  const proj = projection && projection.size ? A.compileProjection(projection) : null;
  const coll = S.getColl(dbName, name);
  checkHint(coll, body.get('hint'));
  let docs = S.matchEntries(coll, filter, ctx.txn, sorter || skip ? Infinity : (limit || Infinity)).map(([, d]) => d);
  if (sorter) docs = sorter(docs);
  if (skip) docs = docs.slice(skip);
  if (limit) docs = docs.slice(0, limit);
  if (proj) docs = docs.map(proj);
  const first = batchSize === undefined ? (limit ? Math.min(limit, 101) : 101) : batchSize;
  return cursorReply(`${dbName}.${name}`, docs, first, { singleBatch, ctx });
}

function getMore(body, ctx) {
  checkFields('getMore', body, new Set(['collection', 'batchSize', 'term', 'lastKnownCommittedOpTime']));
  const id = body.get('getMore');
  if (!(id instanceof B.Long)) throw err(14, `BSON field 'getMore.getMore' is the wrong type '${V.typeName(id)}', expected type 'long'`);
  const coll = body.get('collection');
  if (typeof coll !== 'string') throw err(14, "BSON field 'getMore.collection' is missing or is the wrong type, expected type 'string'");
  const batchSize = nonNegInt('getMore', 'batchSize', body.get('batchSize'));
  const cur = state.cursors.get(id.toString());
  if (!cur) throw err(43, `cursor id ${id.toString()} not found`);
  const ns = `${body.get('$db')}.${coll}`;
  if (cur.ns !== ns && !cur.ns.startsWith(`${body.get('$db')}.$cmd.`)) {
    throw err(13, `Requested getMore on namespace '${ns}', but cursor belongs to a different namespace ${cur.ns}`);
  }
  const batch = takeBatch(cur, batchSize || 0);
  cur.lastUse = Date.now();
  let outId = id;
  if (cur.pos >= cur.docs.length) { state.cursors.delete(id.toString()); outId = B.Long.ZERO; }
  return { cursor: { nextBatch: batch, id: outId, ns: cur.ns }, ok: 1 };
}

function killCursors(body) {
  checkFields('killCursors', body, new Set(['cursors']));
  const ids = body.get('cursors');
  if (!Array.isArray(ids)) throw err(14, "BSON field 'killCursors.cursors' is the wrong type, expected type 'array'");
  const killed = [], notFound = [];
  for (const id of ids) {
    if (!(id instanceof B.Long)) throw err(14, "BSON field 'killCursors.cursors' contains a value that is not a long");
    if (state.cursors.delete(id.toString())) killed.push(id); else notFound.push(id);
  }
  return { cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [], ok: 1 };
}

function aggregate(body, ctx) {
  checkFields('aggregate', body, new Set(['pipeline', 'cursor', 'explain', 'allowDiskUse', 'bypassDocumentValidation',
    'collation', 'hint', 'let', 'fromMongos', 'needsMerge']));
  const target = body.get('aggregate');
  const dbName = body.get('$db');
  if (body.has('explain')) throw err(2, 'explain is not supported by the test server');
  if (!body.has('cursor')) throw err(9, "The 'cursor' option is required, except for aggregate with the explain argument");
  const cursorOpt = docArg('aggregate', 'cursor', body.get('cursor'), false);
  for (const k of cursorOpt.keys()) if (k !== 'batchSize') throw err(40415, `BSON field 'aggregate.cursor.${k}' is an unknown field.`);
  const batchSize = nonNegInt('aggregate', 'cursor.batchSize', cursorOpt.get('batchSize'));
  checkCollation(body.get('collation'));
  checkReadConcern(body.get('readConcern'));
  if (typeof target !== 'string') throw err(2, 'collection-less aggregation is not supported by the test server');
  S.validateCollName(dbName, target);
  const pipeline = body.get('pipeline');
  const run = A.compilePipeline(pipeline, (from) => {
    S.validateCollName(dbName, from);
    return viewOf(ctx, dbName, from);
  });
  // A leading $match picks the documents the pipeline starts from; running it again keeps them all.
  const first = pipeline[0] instanceof Map && pipeline[0].get('$match');
  const docs = run(viewOf(ctx, dbName, target, first instanceof Map ? first : undefined));
  return cursorReply(`${dbName}.${target}`, docs, batchSize === undefined ? 101 : batchSize, { ctx });
}

function count(body, ctx) {
  checkFields('count', body, new Set(['query', 'limit', 'skip', 'hint', 'collation', 'fields']));
  const name = collName('count', body);
  const filter = docArg('count', 'query', body.get('query')) || new Map();
  const skip = nonNegInt('count', 'skip', body.get('skip')) || 0;
  let limit = body.get('limit') === undefined ? 0 : Math.abs(V.toNumber(body.get('limit')));
  checkCollation(body.get('collation'));
  let n = S.matchEntries(S.getColl(body.get('$db'), name), filter, ctx.txn).length - skip;
  if (n < 0) n = 0;
  if (limit && n > limit) n = limit;
  return { n, ok: 1 };
}

function distinct(body, ctx) {
  checkFields('distinct', body, new Set(['key', 'query', 'collation', 'hint']));
  const name = collName('distinct', body);
  const key = body.get('key');
  if (typeof key !== 'string') throw err(14, "BSON field 'distinct.key' is missing or is the wrong type, expected type 'string'");
  const filter = docArg('distinct', 'query', body.get('query')) || new Map();
  checkCollation(body.get('collation'));
  const seen = new Map();
  for (const [, d] of S.matchEntries(S.getColl(body.get('$db'), name), filter, ctx.txn)) {
    for (const v of Q.leaves(d, key.split('.'))) {
      const vals = Array.isArray(v) ? v : [v];
      for (const x of vals) if (x !== V.MISSING && !seen.has(V.canon(x))) seen.set(V.canon(x), x);
    }
  }
  return { values: A.compileSort(new Map([['v', new B.Int32(1)]]))([...seen.values()].map((v) => new Map([['v', v]]))).map((m) => m.get('v')), ok: 1 };
}

// ---- writes ------------------------------------------------------------------------------------

function writeErrorOf(e, index) {
  const we = { index, code: e.code, errmsg: e.message };
  if (e.extra && e.extra.keyPattern) { we.keyPattern = e.extra.keyPattern; we.keyValue = e.extra.keyValue; }
  return we;
}

// Runs `fn` for each statement; with a plain write, waits and retries a statement that meets a
// transaction's lock (each statement is applied synchronously once nothing blocks it).
async function eachStatement(items, ordered, ctx, fn) {
  const writeErrors = [];
  for (let i = 0; i < items.length; i++) {
    for (;;) {
      try {
        const wait = fn(items[i], i);
        if (wait instanceof S.WaitFor) { await S.waitForEntry(wait.entry, lockWait(ctx)); continue; }
      } catch (e) {
        if (!(e instanceof MongoError)) throw e;
        if ((ctx.txn && (e.code === 112 || e.labels.length)) || e.code === 50) throw e;
        writeErrors.push(writeErrorOf(e, i));
        if (ctx.txn) ctx.failed = true;
      }
      break;
    }
    if (writeErrors.length && (ordered || ctx.txn)) break;
  }
  return writeErrors;
}

function prepareInsert(doc) {
  if (!(doc instanceof Map)) throw err(14, 'documents to insert must be objects');
  let d = doc;
  if (!d.has('_id')) d = new Map([['_id', new B.ObjectId()], ...d]);
  else if (d.keys().next().value !== '_id') { const id = d.get('_id'); d = new Map([['_id', id], ...[...d].filter(([k]) => k !== '_id')]); }
  const id = d.get('_id');
  if (Array.isArray(id)) throw err(2, "can't use an array for _id");
  if (id instanceof B.BSONRegExp) throw err(2, "can't use a regex for _id");
  if (id instanceof Map) for (const k of id.keys()) if (k.startsWith('$')) throw err(52, `_id fields may not contain '$'-prefixed fields: ${k} is not valid for storage.`);
  if (sizeOf(d) > MAX_BSON) throw err(10334, `object to insert too large. size in bytes: ${sizeOf(d)}, max size: ${MAX_BSON}`);
  return d;
}

// Inserts one document; gives a WaitFor when a plain write must wait for a transaction.
function insertOne(coll, doc, ctx) {
  const key = V.canon(doc.get('_id'));
  const existing = coll.entries.get(key);
  const txn = ctx.txn;
  const dupId = () => S.dupError(coll, coll.indexes[0], [doc.get('_id')]);
  if (existing) {
    if (txn) {
      if (S.visible(existing, txn)) throw dupId();
      S.checkClaim(existing, txn);
    } else {
      if (existing.lock) return new S.WaitFor(existing);
      if (S.visible(existing, null)) throw dupId();
    }
  }
  const wait = S.checkUnique(coll, doc, existing, txn);
  if (wait) return wait;
  // Index keys are computed up front so that parallel arrays fail before anything is written.
  for (const ix of coll.indexes) S.indexKeys(doc, ix);
  S.put(S.entryFor(coll, key), doc, txn);
  return null;
}

function replaceAt(coll, entry, doc, ctx) {
  const wait = S.checkUnique(coll, doc, entry, ctx.txn);
  if (wait) return wait;
  for (const ix of coll.indexes) S.indexKeys(doc, ix);
  S.put(entry, doc, ctx.txn);
  return null;
}

async function insert(body, ctx) {
  checkFields('insert', body, new Set(['documents', 'ordered', 'bypassDocumentValidation']));
  const name = collName('insert', body);
  const docs = body.get('documents');
  if (docs === undefined) throw err(40414, "BSON field 'insert.documents' is missing but a required field");
  if (!Array.isArray(docs)) throw err(14, `BSON field 'insert.documents' is the wrong type '${V.typeName(docs)}', expected type 'array'`);
  if (docs.length > 100000) throw err(16, `Write batch sizes must be between 1 and 100000. Got ${docs.length} operations.`);
  const ordered = body.has('ordered') ? boolArg('insert', 'ordered', body.get('ordered')) : true;
  checkWriteConcern(body.get('writeConcern'));
  const coll = S.getColl(body.get('$db'), name, { create: true, txn: ctx.txn });
  let n = 0;
  const writeErrors = await eachStatement(docs, ordered, ctx, (doc) => {
    const d = prepareInsert(doc);
    const w = insertOne(coll, d, ctx);
    if (!w) n++;
    return w;
  });
  const r = { n, ok: 1 };
  if (writeErrors.length) r.writeErrors = writeErrors;
  return r;
}

function upsertDoc(filter, update) {
  let base = new Map();
  for (const [path, v] of Q.equalityFields(filter)) A.setPath(base, path.split('.'), V.clone(v));
  if (U.isUpdateOperators(update)) base = U.applyUpdate(base, update, { insert: true });
  else {
    const id = base.get('_id');
    base = U.applyUpdate(new Map(), update, { insert: true });
    if (id !== undefined && !base.has('_id')) base = new Map([['_id', id], ...base]);
  }
  return base;
}

function checkStmtFields(cmd, field, stmt, allowed) {
  if (!(stmt instanceof Map)) throw err(14, `BSON field '${cmd}.${field}' contains an element that is not an object`);
  for (const k of stmt.keys()) if (!allowed.has(k)) throw err(40415, `BSON field '${cmd}.${field}.${k}' is an unknown field.`);
}

const UPDATE_STMT = new Set(['q', 'u', 'upsert', 'multi', 'arrayFilters', 'collation', 'hint', 'c', 'upsertSupplied', 'sort']);

async function update(body, ctx) {
  checkFields('update', body, new Set(['updates', 'ordered', 'bypassDocumentValidation', 'let']));
  const name = collName('update', body);
  const stmts = body.get('updates');
  if (stmts === undefined) throw err(40414, "BSON field 'update.updates' is missing but a required field");
  if (!Array.isArray(stmts)) throw err(14, `BSON field 'update.updates' is the wrong type '${V.typeName(stmts)}', expected type 'array'`);
  const ordered = body.has('ordered') ? boolArg('update', 'ordered', body.get('ordered')) : true;
  checkWriteConcern(body.get('writeConcern'));
  // The collection comes into being only when an upsert inserts.
  const dbName = body.get('$db');
  const coll = () => S.getColl(dbName, name, { create: true, txn: ctx.txn });
  let n = 0, nModified = 0;
  const upserted = [];
  // Statement shape is checked while parsing, before anything runs (mongod fails the command).
  const parsed = stmts.map((stmt) => {
    checkStmtFields('update', 'updates', stmt, UPDATE_STMT);
    const q = docArg('update.updates', 'q', stmt.get('q'), false);
    const u = stmt.get('u');
    if (Array.isArray(u)) throw err(2, 'pipeline-style updates are not supported by the test server');
    docArg('update.updates', 'u', u, false);
    if (stmt.has('arrayFilters')) throw err(2, 'arrayFilters are not supported by the test server');
    if (stmt.has('sort')) throw err(2, 'update with sort is not supported by the test server');
    checkCollation(stmt.get('collation'));
    const multi = boolArg('update', 'multi', stmt.get('multi'));
    const upsert = boolArg('update', 'upsert', stmt.get('upsert'));
    if (multi && !U.isUpdateOperators(u) && u.size) throw err(9, 'multi update is not supported for replacement-style update');
    return { q, u, multi, upsert };
  });
  const writeErrors = await eachStatement(parsed, ordered, ctx, ({ q, u, multi, upsert }, index) => {
    U.validateUpdate(u);
    Q.compileFilter(q);
    return applyUpdateStmt((create) => (create ? coll() : S.getColl(dbName, name)), q, u, { multi, upsert, ctx, onResult: (r) => {
      n += r.n; nModified += r.nModified;
      if (r.upsertedId !== undefined) upserted.push({ index, _id: r.upsertedId });
    } });
  });
  const r = { n, nModified, ok: 1 };
  if (upserted.length) r.upserted = upserted;
  if (writeErrors.length) r.writeErrors = writeErrors;
  return r;
}

// Plans the statement first (so a plain write that must wait has changed nothing), then applies it.
// `collOf` gives the collection, creating it (an upsert inserts into a collection that may be new).
function applyUpdateStmt(collOf, q, u, { multi, upsert, ctx, onResult, sort }) {
  const dbColl = collOf(false);
  let targets = S.matchEntries(dbColl, q, ctx.txn, multi || sort ? Infinity : 1);
  if (sort) targets = (() => {
    const sorted = sort(targets.map(([e, d]) => { const m = new Map(d); m.__entry = e; return m; }));
    return sorted.slice(0, 1).map((m) => [m.__entry, targets.find(([e]) => e === m.__entry)[1]]);
  })();
  if (!ctx.txn) {
    const locked = targets.find(([e]) => e.lock);
    if (locked) return new S.WaitFor(locked[0]);
  }
  if (!targets.length) {
    if (!upsert) { onResult({ n: 0, nModified: 0 }); return null; }
    const doc = prepareInsert(upsertDoc(q, u));
    const w = insertOne(collOf(true), doc, ctx);
    if (w) return w;
    onResult({ n: 1, nModified: 0, upsertedId: doc.get('_id'), doc, old: null });
    return null;
  }
  const planned = targets.map(([e, d]) => [e, d, U.applyUpdate(d, u)]);
  for (const [, , nd] of planned) if (sizeOf(nd) > MAX_BSON) throw err(17419, 'Resulting document after update is larger than 16777216');
  // Unique checks before any write, so a failing statement leaves nothing behind.
  for (const [e, d, nd] of planned) {
    if (V.canon(d) === V.canon(nd)) continue;
    const w = S.checkUnique(dbColl, nd, e, ctx.txn);
    if (w) return w;
  }
  let modified = 0;
  for (const [e, d, nd] of planned) {
    if (V.canon(d) === V.canon(nd)) continue;
    replaceAt(dbColl, e, nd, ctx);
    modified++;
  }
  onResult({ n: planned.length, nModified: modified, doc: planned[0][2], old: planned[0][1] });
  return null;
}

async function del(body, ctx) {
  checkFields('delete', body, new Set(['deletes', 'ordered', 'let']));
  const name = collName('delete', body);
  const stmts = body.get('deletes');
  if (stmts === undefined) throw err(40414, "BSON field 'delete.deletes' is missing but a required field");
  if (!Array.isArray(stmts)) throw err(14, `BSON field 'delete.deletes' is the wrong type '${V.typeName(stmts)}', expected type 'array'`);
  const ordered = body.has('ordered') ? boolArg('delete', 'ordered', body.get('ordered')) : true;
  checkWriteConcern(body.get('writeConcern'));
  const coll = S.getColl(body.get('$db'), name);
  let n = 0;
  const parsed = stmts.map((stmt) => {
    checkStmtFields('delete', 'deletes', stmt, new Set(['q', 'limit', 'collation', 'hint']));
    const q = docArg('delete.deletes', 'q', stmt.get('q'), false);
    if (!stmt.has('limit')) throw err(40414, "BSON field 'delete.deletes.limit' is missing but a required field");
    const limit = int(stmt.get('limit'));
    if (limit !== 0 && limit !== 1) throw err(9, `The limit field in delete objects must be 0 or 1. Got ${limit}`);
    checkCollation(stmt.get('collation'));
    return { q, limit };
  });
  const writeErrors = await eachStatement(parsed, ordered, ctx, ({ q, limit }) => {
    Q.compileFilter(q);
    const targets = S.matchEntries(coll, q, ctx.txn, limit === 1 ? 1 : Infinity);
    if (!ctx.txn) {
      const locked = targets.find(([e]) => e.lock);
      if (locked) return new S.WaitFor(locked[0]);
    }
    for (const [e] of targets) S.put(e, null, ctx.txn);
    n += targets.length;
    return null;
  });
  const r = { n, ok: 1 };
  if (writeErrors.length) r.writeErrors = writeErrors;
  return r;
}

const FAM_FIELDS = new Set(['query', 'sort', 'remove', 'update', 'new', 'fields', 'upsert', 'bypassDocumentValidation',
  'collation', 'arrayFilters', 'hint', 'let']);

async function findAndModify(body, ctx, cmdName) {
  checkFields(cmdName, body, FAM_FIELDS);
  const name = collName(cmdName, body);
  const q = docArg(cmdName, 'query', body.get('query')) || new Map();
  const sortSpec = docArg(cmdName, 'sort', body.get('sort'));
  const fields = docArg(cmdName, 'fields', body.get('fields'));
  const remove = boolArg(cmdName, 'remove', body.get('remove'));
  const returnNew = boolArg(cmdName, 'new', body.get('new'));
  const upsert = boolArg(cmdName, 'upsert', body.get('upsert'));
  const u = body.get('update');
  checkWriteConcern(body.get('writeConcern'));
  checkCollation(body.get('collation'));
  if (body.has('arrayFilters')) throw err(2, 'arrayFilters are not supported by the test server');
  if (remove && u !== undefined) throw err(9, 'Cannot specify both an update and remove=true');
  if (!remove && u === undefined) throw err(9, 'Either an update or remove=true must be specified');
  if (remove && returnNew) throw err(9, "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document");
  if (remove && upsert) throw err(9, 'Cannot specify both upsert=true and remove=true ');
  if (Array.isArray(u)) throw err(2, 'pipeline-style updates are not supported by the test server');
  if (u !== undefined) { docArg(cmdName, 'update', u, false); U.validateUpdate(u); }
  Q.compileFilter(q);
  const sorter = sortSpec && sortSpec.size ? A.compileSort(sortSpec) : null;
  const proj = fields && fields.size ? A.compileProjection(fields) : null;
  const dbName = body.get('$db');
  const coll = () => S.getColl(dbName, name, { create: true, txn: ctx.txn });
  const existing = S.getColl(dbName, name);
  for (;;) {
    let result;
    let wait;
    if (remove) {
      let targets = S.matchEntries(existing, q, ctx.txn, sorter ? Infinity : 1);
      if (sorter && targets.length) {
        const docs = sorter(targets.map(([, d]) => d));
        targets = [targets.find(([, d]) => d === docs[0])];
      }
      if (!ctx.txn && targets.length && targets[0][0].lock) wait = new S.WaitFor(targets[0][0]);
      else {
        if (targets.length) S.put(targets[0][0], null, ctx.txn);
        result = { lastErrorObject: { n: targets.length }, value: targets.length ? targets[0][1] : null };
      }
    } else {
      let r = null;
      wait = applyUpdateStmt((create) => (create ? coll() : S.getColl(dbName, name)), q, u,
        { multi: false, upsert, ctx, sort: sorter, onResult: (x) => { r = x; } });
      if (!wait) {
        const leo = { n: r.n, updatedExisting: r.n > 0 && r.upsertedId === undefined };
        if (r.upsertedId !== undefined) leo.upserted = r.upsertedId;
        const value = r.n === 0 ? null : returnNew ? r.doc : r.old;
        result = { lastErrorObject: leo, value };
      }
    }
    if (wait) { await S.waitForEntry(wait.entry, lockWait(ctx)); continue; }
    if (result.value && proj) result.value = proj(result.value);
    return { ...result, ok: 1 };
  }
}

// ---- collections and indexes -------------------------------------------------------------------

function indexDoc(ix) {
  const d = new Map([['v', new B.Int32(ix.v)], ['key', ix.key], ['name', ix.name]]);
  if (ix.unique) d.set('unique', true);
  if (ix.sparse) d.set('sparse', true);
  if (ix.partialFilterExpression) d.set('partialFilterExpression', ix.partialFilterExpression);
  if (ix.expireAfterSeconds !== undefined) d.set('expireAfterSeconds', ix.expireAfterSeconds);
  return d;
}

function listIndexes(body, ctx) {
  checkFields('listIndexes', body, new Set(['cursor', 'includeBuildUUIDs', 'includeIndexBuildInfo']));
  const name = collName('listIndexes', body);
  const cursorOpt = docArg('listIndexes', 'cursor', body.get('cursor')) || new Map();
  const coll = S.getColl(body.get('$db'), name);
  if (!coll) throw err(26, `ns does not exist: ${body.get('$db')}.${name}`);
  return cursorReply(`${body.get("$db")}.${name}`, coll.indexes.map(indexDoc),
    nonNegInt('listIndexes', 'cursor.batchSize', cursorOpt.get('batchSize')), { ctx });
}

const INDEX_OPTIONS = new Set(['key', 'name', 'unique', 'sparse', 'partialFilterExpression', 'expireAfterSeconds',
  'background', 'v', 'hidden', 'ns', 'dropDups']);

function parseIndexSpec(spec) {
  if (!(spec instanceof Map)) throw err(14, "BSON field 'createIndexes.indexes' contains an element that is not an object");
  for (const k of spec.keys()) {
    if (!INDEX_OPTIONS.has(k)) throw err(197, `The field '${k}' is not valid for an index spec. Spec: ${V.show(spec)}`);
  }
  const key = spec.get('key');
  if (!(key instanceof Map)) throw err(9, `Error in index spec ${V.show(spec)} :: caused by :: The 'key' field is a required property of an index spec`);
  if (!key.size) throw err(67, `Error in index spec ${V.show(spec)} :: caused by :: Index keys cannot be empty.`);
  for (const [f, d] of key) {
    if (!f || f.startsWith('$') || f.split('.').some((p) => !p)) throw err(67, `Error in index spec ${V.show(spec)} :: caused by :: Index key contains an illegal field name: '${f}'`);
    if (typeof d === 'string') throw err(67, `Error in index spec ${V.show(spec)} :: caused by :: index type '${d}' is not supported by the test server`);
    if (!V.isNumber(d) || V.toNumber(d) === 0 || Number.isNaN(V.toNumber(d))) {
      throw err(67, `Error in index spec ${V.show(spec)} :: caused by :: Values in the index key pattern can contain only non-zero numbers or strings`);
    }
  }
  const name = spec.get('name');
  if (name === undefined) throw err(9, `Error in index spec ${V.show(spec)} :: caused by :: The 'name' field is a required property of an index spec`);
  if (typeof name !== 'string' || !name) throw err(14, `Error in index spec ${V.show(spec)} :: caused by :: The field 'name' must be a non-empty string`);
  const ix = { v: 2, key, name };
  if (spec.has('unique') && V.isTruthy(spec.get('unique'))) ix.unique = true;
  if (spec.has('sparse') && V.isTruthy(spec.get('sparse'))) ix.sparse = true;
  if (spec.has('partialFilterExpression')) {
    const p = spec.get('partialFilterExpression');
    if (!(p instanceof Map)) throw err(14, "The field 'partialFilterExpression' must be an object");
    if (ix.sparse) throw err(67, 'cannot mix "partialFilterExpression" and "sparse" options');
    Q.compileFilter(p);
    checkPartialFilter(p, 0);
    ix.partialFilterExpression = p;
  }
  if (spec.has('expireAfterSeconds')) ix.expireAfterSeconds = spec.get('expireAfterSeconds');
  return ix;
}

// mongod allows only these expressions in a partial filter.
function checkPartialFilter(f, depth) {
  const refuse = (what) => { throw err(67, `Error in index spec :: caused by :: Expression not supported in partial index: ${what}`); };
  for (const [k, v] of f) {
    if (k === '$and' || k === '$or') {
      if (depth > 0 && k === '$and') refuse(k);
      for (const sub of v) checkPartialFilter(sub, depth + 1);
    } else if (k.startsWith('$')) {
      refuse(k);
    } else if (Q.isOperatorDoc(v)) {
      for (const [op, arg] of v) {
        if (op === '$exists') { if (!V.isTruthy(arg)) refuse(`${k} $exists false`); } else if (!['$eq', '$gt', '$gte', '$lt', '$lte', '$type', '$in'].includes(op)) refuse(`${k} ${op}`);
      }
    }
  }
}

const sameOptions = (a, b) => !!a.unique === !!b.unique && !!a.sparse === !!b.sparse &&
  V.canon(a.partialFilterExpression ?? null) === V.canon(b.partialFilterExpression ?? null) &&
  V.canon(a.expireAfterSeconds ?? null) === V.canon(b.expireAfterSeconds ?? null);
const sameKey = (a, b) => V.canon(a.key) === V.canon(b.key);

// Index changes take the collection exclusively on mongod, so they wait for open transactions
// that have written to it.
async function waitForCollection(dbName, name, ctx) {
  for (;;) {
    const coll = S.getColl(dbName, name);
    const locked = coll && [...coll.entries.values()].find((e) => e.lock);
    if (!locked) return;
    await S.waitForEntry(locked, lockWait(ctx));
  }
}

async function createIndexes(body, ctx) {
  checkFields('createIndexes', body, new Set(['indexes', 'commitQuorum', 'ignoreUnknownIndexOptions']));
  const name = collName('createIndexes', body);
  checkWriteConcern(body.get('writeConcern'));
  const specs = body.get('indexes');
  if (!Array.isArray(specs)) throw err(40414, "BSON field 'createIndexes.indexes' is missing but a required field");
  if (!specs.length) throw err(2, 'Must specify at least one index to create');
  const wanted = specs.map(parseIndexSpec);
  // As on mongod, indexes that all exist already change nothing and take the collection under an
  // intent lock only, so they are answered without waiting for its open transactions.
  const present = S.getColl(body.get('$db'), name);
  if (present && wanted.every((ix) => present.indexes.some((x) => x.name === ix.name && sameKey(x, ix) && sameOptions(x, ix)))) {
    const n = present.indexes.length;
    return { numIndexesBefore: n, numIndexesAfter: n, createdCollectionAutomatically: false, note: 'all indexes already exist', ok: 1 };
  }
  await waitForCollection(body.get('$db'), name, ctx);
  let coll = S.getColl(body.get('$db'), name);
  const created = !coll;
  const before = coll ? coll.indexes.length : 1;
  const existing = coll ? coll.indexes : [S.ID_INDEX()];
  const toAdd = [];
  for (const ix of wanted) {
    const all = [...existing, ...toAdd];
    const byName = all.find((x) => x.name === ix.name);
    if (byName) {
      if (sameKey(byName, ix) && sameOptions(byName, ix)) continue;
      if (sameKey(byName, ix)) {
        throw err(85, `An equivalent index already exists with the same name but different options. Requested index: ${V.show(indexDoc(ix))}, existing index: ${V.show(indexDoc(byName))}`);
      }
      throw err(86, `An existing index has the same name as the requested index. When index names are not specified, they are auto generated and can cause conflicts. Please refer to our documentation. Requested index: ${V.show(indexDoc(ix))}, existing index: ${V.show(indexDoc(byName))}`);
    }
    const byKey = all.find((x) => sameKey(x, ix) &&
      V.canon(x.partialFilterExpression ?? null) === V.canon(ix.partialFilterExpression ?? null));
    if (byKey) {
      if (sameOptions(byKey, ix)) throw err(85, `Index already exists with a different name: ${byKey.name}`);
      throw err(85, `An equivalent index already exists with a different name and options. Requested index: ${V.show(indexDoc(ix))}, existing index: ${V.show(indexDoc(byKey))}`);
    }
    toAdd.push(ix);
  }
  if (toAdd.length) {
    if (coll) {
      const docs = S.scan(coll, null);
      for (const ix of toAdd) {
        const seen = new Map();
        for (const d of docs) {
          for (const k of S.indexKeys(d, ix)) {
            if (ix.unique && seen.has(k.key)) {
              const e = S.dupError(coll, ix, k.values);
              throw err(11000, `Index build failed: ${e.message}`, e.extra);
            }
            seen.set(k.key, true);
          }
        }
      }
    } else {
      coll = S.getColl(body.get('$db'), name, { create: true });
    }
    S.setIndexes(coll, [...coll.indexes, ...toAdd]);
  } else if (!coll) {
    coll = S.getColl(body.get('$db'), name, { create: true });
  }
  const r = { numIndexesBefore: before, numIndexesAfter: coll.indexes.length, createdCollectionAutomatically: created };
  if (!toAdd.length) r.note = 'all indexes already exist';
  r.ok = 1;
  return r;
}

async function dropIndexes(body, ctx) {
  checkFields('dropIndexes', body, new Set(['index']));
  const name = collName('dropIndexes', body);
  checkWriteConcern(body.get('writeConcern'));
  await waitForCollection(body.get('$db'), name, ctx);
  const coll = S.getColl(body.get('$db'), name);
  if (!coll) throw err(26, `ns not found ${body.get('$db')}.${name}`);
  const which = body.get('index');
  const was = coll.indexes.length;
  const dropName = (n) => {
    if (n === '_id_') throw err(72, 'cannot drop _id index');
    const i = coll.indexes.findIndex((x) => x.name === n);
    if (i < 0) throw err(27, `index not found with name [${n}]`);
    return i;
  };
  let kept;
  if (which === '*') kept = coll.indexes.filter((x) => x.name === '_id_');
  else if (typeof which === 'string') { const i = dropName(which); kept = coll.indexes.filter((x, j) => j !== i); }
  else if (Array.isArray(which)) {
    const idx = which.map((n) => { if (typeof n !== 'string') throw err(14, 'index names must be strings'); dropName(n); return n; });
    kept = coll.indexes.filter((x) => !idx.includes(x.name));
  } else if (which instanceof Map) {
    const matches = coll.indexes.filter((x) => V.canon(x.key) === V.canon(which));
    if (!matches.length) throw err(27, `can't find index with key: ${V.show(which)}`);
    if (matches.length > 1) throw err(27, `${matches.length} indexes found for key: ${V.show(which)}, identify by name instead. Conflicting indexes: ${matches.map((m) => m.name).join(', ')}`);
    dropName(matches[0].name);
    kept = coll.indexes.filter((x) => x !== matches[0]);
  } else throw err(14, "BSON field 'dropIndexes.index' is missing or has the wrong type");
  S.setIndexes(coll, kept);
  return { nIndexesWas: was, ok: 1 };
}

async function drop(body, ctx) {
  checkFields('drop', body, new Set([]));
  const name = collName('drop', body);
  checkWriteConcern(body.get('writeConcern'));
  for (;;) {
    const coll = S.getColl(body.get('$db'), name);
    if (!coll) throw err(26, 'ns not found');
    const locked = [...coll.entries.values()].find((e) => e.lock);
    if (locked) { await S.waitForEntry(locked, lockWait(ctx)); continue; }
    coll.db.collections.delete(name);
    for (const [id, c] of state.cursors) if (c.ns === coll.ns) state.cursors.delete(id);
    return { nIndexesWas: coll.indexes.length, ns: coll.ns, ok: 1 };
  }
}

function create(body, ctx) {
  checkFields('create', body, new Set(['capped', 'size', 'max', 'validator', 'validationLevel', 'validationAction',
    'idIndex', 'collation', 'viewOn', 'pipeline', 'storageEngine', 'indexOptionDefaults', 'timeseries',
    'expireAfterSeconds', 'clusteredIndex', 'changeStreamPreAndPostImages', 'encryptedFields']));
  const name = collName('create', body);
  for (const k of body.keys()) {
    if (!GENERIC.has(k) && k !== 'create') throw err(2, `create option '${k}' is not supported by the test server`);
  }
  if (S.getColl(body.get('$db'), name)) throw err(48, `Collection ${body.get('$db')}.${name} already exists.`);
  S.getColl(body.get('$db'), name, { create: true, txn: ctx.txn });
  return { ok: 1 };
}

function listCollections(body, ctx) {
  checkFields('listCollections', body, new Set(['filter', 'nameOnly', 'authorizedCollections', 'cursor', 'includePendingDrops']));
  const filter = docArg('listCollections', 'filter', body.get('filter')) || new Map();
  const nameOnly = boolArg('listCollections', 'nameOnly', body.get('nameOnly'));
  const cursorOpt = docArg('listCollections', 'cursor', body.get('cursor')) || new Map();
  const pred = Q.compileFilter(filter);
  const db = S.getDb(body.get('$db'), false);
  const docs = [];
  if (db) {
    for (const c of db.collections.values()) {
      if (c.createdBy && c.createdBy !== ctx.txn) continue;
      const d = nameOnly
        ? new Map([['name', c.name], ['type', 'collection']])
        : new Map([['name', c.name], ['type', 'collection'], ['options', new Map()],
          ['info', new Map([['readOnly', false], ['uuid', c.uuid]])], ['idIndex', indexDoc(S.ID_INDEX())]]);
      if (pred(d)) docs.push(d);
    }
  }
  return cursorReply(`${body.get('$db')}.$cmd.listCollections`, docs,
    nonNegInt('listCollections', 'cursor.batchSize', cursorOpt.get('batchSize')), { ctx });
}

function listDatabases(body) {
  checkFields('listDatabases', body, new Set(['filter', 'nameOnly', 'authorizedDatabases']));
  const filter = docArg('listDatabases', 'filter', body.get('filter')) || new Map();
  const pred = Q.compileFilter(filter);
  const dbs = [];
  for (const db of S.databases.values()) {
    if (!db.collections.size) continue;
    const d = new Map([['name', db.name], ['sizeOnDisk', B.Long.fromNumber(0)], ['empty', false]]);
    if (pred(d)) dbs.push(d);
  }
  return { databases: dbs, totalSize: B.Long.fromNumber(0), totalSizeMb: B.Long.fromNumber(0), ok: 1 };
}

async function dropDatabase(body) {
  checkFields('dropDatabase', body, new Set([]));
  const name = body.get('$db');
  const db = S.getDb(name, false);
  if (db) {
    for (const t of [...S.activeTxns]) {
      if ([...t.writes.keys()].some((e) => e.coll.db === db)) t.abort();
    }
    S.databases.delete(name);
    for (const [id, c] of state.cursors) if (c.ns.startsWith(name + '.')) state.cursors.delete(id);
  }
  return { dropped: name, ok: 1 };
}

function buildInfo() {
  return {
    version: '6.0.0', gitVersion: 'mongo-test-server', versionArray: [6, 0, 0, 0], bits: 64, debug: false,
    maxBsonObjectSize: MAX_BSON, storageEngines: ['memory'], javascriptEngine: 'none', ok: 1,
  };
}

// ---- dispatch ----------------------------------------------------------------------------------

const COMMANDS = {
  // The handshake is the one lenient command: drivers add fields that older servers must ignore.
  hello: (b, c) => hello(b, c, false),
  isMaster: (b, c) => hello(b, c, true),
  ismaster: (b, c) => hello(b, c, true),
  ping: () => ({ ok: 1 }),
  buildInfo: () => buildInfo(),
  buildinfo: () => buildInfo(),
  find, getMore, killCursors, aggregate, count, distinct,
  insert, update, delete: del,
  findAndModify: (b, c) => findAndModify(b, c, 'findAndModify'),
  findandmodify: (b, c) => findAndModify(b, c, 'findandmodify'),
  listIndexes, createIndexes, dropIndexes, deleteIndexes: dropIndexes, drop, create, listCollections,
  listDatabases, dropDatabase,
  commitTransaction, abortTransaction,
  endSessions: (b) => { checkFields('endSessions', b, new Set()); return endSessions(b); },
  killSessions: (b) => { checkFields('killSessions', b, new Set()); return killSessions(b); },
  configureFailPoint: (b) => {
    checkFields('configureFailPoint', b, new Set(['mode', 'data']));
    return FP.configure(b.get('configureFailPoint'), b.get('mode'), b.get('data'));
  },
  saslStart: (b, c) => { checkFields('saslStart', b, new Set(['mechanism', 'payload', 'autoAuthorize', 'options'])); return AUTH.saslStart(b, c.conn); },
  saslContinue: (b, c) => { checkFields('saslContinue', b, new Set(['conversationId', 'payload'])); return AUTH.saslContinue(b, c.conn); },
};


const ADMIN_ONLY = new Set(['commitTransaction', 'abortTransaction', 'listDatabases', 'configureFailPoint']);

// Errors a client may retry on another attempt or another member, as mongod classes them.
const RETRIABLE = new Set([6, 7, 89, 91, 133, 134, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436]);

// The labels mongod adds to an error (or a write-concern error) of a command.
function labelsFor(code, { inTxn, ending, retryableWrite }) {
  const labels = [];
  const transient = code === 112 || code === 24 || code === 251 || (inTxn && !ending && RETRIABLE.has(code));
  if (transient && (inTxn || code === 251)) labels.push('TransientTransactionError');
  if ((retryableWrite || ending) && RETRIABLE.has(code)) labels.push('RetryableWriteError');
  return labels;
}

// The fail point's write-concern error on a reply that succeeded.
function withWriteConcernError(reply, fp, kind) {
  if (!reply || reply.ok !== 1) return reply;
  const wce = new Map([...fp.writeConcernError].filter(([k]) => k !== 'errorLabels'));
  const own = fp.writeConcernError.get('errorLabels');
  const labels = fp.errorLabels || (Array.isArray(own) ? own : labelsFor(V.toNumber(wce.get('code')), kind));
  const { ok, ...rest } = reply;
  return { ...rest, writeConcernError: wce, ...(labels.length ? { errorLabels: labels } : {}), ok };
}

// The namespace a fail point's "namespace" is compared with.
function namespaceOf(name, body) {
  const db = body.get('$db');
  if (name === 'getMore') return `${db}.${body.get('collection')}`;
  const target = body.get(body.keys().next().value);
  return typeof target === 'string' ? `${db}.${target}` : `${db}.$cmd`;
}

// Runs one command; gives the reply as an object (documents inside are Maps).
async function run(body, ctx) {
  const name = body.keys().next().value;
  const fn = Object.prototype.hasOwnProperty.call(COMMANDS, name) ? COMMANDS[name] : null;
  if (!fn) throw err(59, `no such command: '${name}'`);
  const dbName = body.get('$db');
  if (typeof dbName !== 'string') throw err(40414, "BSON field '$db' is missing but a required field");
  AUTH.requireAuth(name, ctx.conn);
  if (ADMIN_ONLY.has(name) && dbName !== 'admin') throw err(13, `${name} may only be run against the admin database.`);
  const canonical = name === 'findandmodify' ? 'findAndModify' : name === 'deleteIndexes' ? 'dropIndexes' : name;
  let sess;
  try {
    sess = resolveSession(canonical, body);
  } catch (e) {
    if (e instanceof MongoError && e.code === 251 && !e.labels.includes('TransientTransactionError')) e.labels.push('TransientTransactionError');
    throw e;
  }
  const txn = sess.ending ? null : sess.txn;
  const maxTimeMS = body.has('maxTimeMS') ? int(body.get('maxTimeMS')) : 0;
  if (maxTimeMS === undefined || maxTimeMS < 0) throw err(2, 'maxTimeMS must be a non-negative number');
  const c = { ...ctx, session: sess.session, txn, lsidKey: sess.session && sess.session.key, failed: false, maxTimeMS };
  const kind = { inTxn: body.get('autocommit') === false, ending: !!sess.ending, retryableWrite: sess.retryNumber !== undefined };
  const fp = canonical === 'configureFailPoint' ? null : FP.fire(canonical, namespaceOf(canonical, body), ctx.conn.appName);
  try {
    if (fp) c.maxTimeMS = await FP.act(fp, maxTimeMS);
    let reply;
    if (sess.retryNumber !== undefined) {
      const s = sess.session;
      if (s.retry && s.retry.txnNumber === sess.retryNumber && s.retry.command === canonical) {
        // A retry, possibly of an attempt still waiting for a lock: it gets the first attempt's reply.
        reply = { ...(await s.retry.pending) };
      } else {
        if (s.txn && s.txn.state === 'inProgress') s.txn.abort();
        s.txnNumber = sess.retryNumber;
        s.txn = null;
        // A failure is remembered too: it may come after some statements applied, which a retry
        // must not apply again.
        const pending = fn(body, c);
        pending.catch(() => {});
        s.retry = { txnNumber: sess.retryNumber, command: canonical, pending };
        reply = await pending;
      }
    } else {
      reply = await fn(body, c);
      if (txn && c.failed) txn.abort();
    }
    return fp && fp.writeConcernError ? withWriteConcernError(reply, fp, kind) : reply;
  } catch (e) {
    if (txn && txn.state === 'inProgress') txn.abort();
    if (e instanceof MongoError) {
      // The fail point's labels replace the ones the server would add.
      if (fp && fp.errorLabels) e.labels = [...fp.errorLabels];
      else for (const l of labelsFor(e.code, kind)) if (!e.labels.includes(l)) e.labels.push(l);
    }
    throw e;
  }
}

module.exports = { run, state, reap };
