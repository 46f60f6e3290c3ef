'use strict';
// In-memory databases with versioned documents: every committed write is stamped with a clock
// value, a transaction reads the versions up to its snapshot plus its own pending writes, and a
// pending write locks its document until the transaction ends (writers of other transactions get
// WriteConflict; plain writes wait for the lock, as they do on mongod). Each declared index files the
// documents by key, so unique checks and equality look-ups stay flat as a collection grows.
const B = require('bson');
const V = require('./values');
const Q = require('./query');
const { err } = require('./errors');

let clock = 0;
const activeTxns = new Set();
const prunable = new Set();

class Entry {
  constructor(coll, key) {
    this.coll = coll;
    this.key = key;
    this.versions = []; // [{v, doc|null}], oldest first
    this.lock = null;   // transaction holding a pending write
    this.waiters = [];
    this.seq = coll.nextSeq++; // natural order
    this.filed = [];    // the documents the key maps hold it under
  }
  latest() { return this.versions.length ? this.versions[this.versions.length - 1] : null; }
  // Every document some reader or writer may see here: the kept versions and a pending write.
  docs() {
    const out = [];
    for (const v of this.versions) if (v.doc) out.push(v.doc);
    const pending = this.lock && this.lock.writes.get(this);
    if (pending) out.push(pending);
    return out;
  }
  release() {
    this.lock = null;
    const w = this.waiters;
    this.waiters = [];
    for (const f of w) f();
  }
}

const ID_INDEX = () => ({ v: 2, key: new Map([['_id', new B.Int32(1)]]), name: '_id_' });

class Collection {
  constructor(db, name, createdBy = null) {
    this.db = db;
    this.name = name;
    this.entries = new Map();
    this.nextSeq = 0;
    this.indexes = [ID_INDEX()];
    this.keyMaps = [];
    this.fieldMaps = new Map();  // first field of an index -> KeyMap, for look-ups
    this.uniqueMaps = new Map(); // unique index -> KeyMap of its keys, for the unique checks
    this.createdBy = createdBy;
    this.uuid = new B.Binary(require('crypto').randomBytes(16), 4);
  }
  get ns() { return `${this.db.name}.${this.name}`; }
}

class Database {
  constructor(name) { this.name = name; this.collections = new Map(); }
}

const databases = new Map();

function validateDbName(name) {
  if (typeof name !== 'string' || !name || /[\/\\. "$\0]/.test(name)) throw err(73, `Invalid database name: '${name}'`);
}

function validateCollName(db, name) {
  if (typeof name !== 'string') throw err(73, `collection name has invalid type ${V.typeName(name)}`);
  if (!name || name.includes('$') || name.includes('\0') || name.startsWith('.') || name.startsWith('system.')) {
    throw err(73, `Invalid collection name: ${db}.${name}`);
  }
}

function getDb(name, create) {
  let db = databases.get(name);
  if (!db && create) { validateDbName(name); db = new Database(name); databases.set(name, db); }
  return db || null;
}

function getColl(dbName, name, { create = false, txn = null } = {}) {
  validateCollName(dbName, name);
  const db = getDb(dbName, create);
  if (!db) return null;
  let c = db.collections.get(name);
  if (!c && create) {
    c = new Collection(db, name, txn);
    db.collections.set(name, c);
    if (txn) txn.created.push(c);
  }
  return c || null;
}

// ---- visibility --------------------------------------------------------------------------------

function committedAt(entry, snap) {
  for (let i = entry.versions.length - 1; i >= 0; i--) {
    if (entry.versions[i].v <= snap) return entry.versions[i].doc;
  }
  return null;
}

function visible(entry, txn) {
  if (txn) {
    if (txn.writes.has(entry)) return txn.writes.get(entry);
    return committedAt(entry, txn.snapshot);
  }
  const l = entry.latest();
  return l ? l.doc : null;
}

function scan(coll, txn) {
  const out = [];
  if (!coll) return out;
  for (const e of coll.entries.values()) {
    const d = visible(e, txn);
    if (d) out.push(d);
  }
  return out;
}

// Entries whose visible document matches, in natural order.
function matchEntries(coll, filter, txn, limit = Infinity) {
  const out = [];
  if (!coll) return out;
  const pred = Q.compileFilter(filter);
  const p = plan(coll, filter);
  // Candidates are sorted back into natural order; past half the collection a scan is cheaper.
  const source = p && p.size <= coll.entries.size / 2 ? bySeq(p.collect()) : coll.entries.values();
  for (const e of source) {
    const d = visible(e, txn);
    if (d && pred(d)) { out.push([e, d]); if (out.length >= limit) break; }
  }
  return out;
}

// ---- look-ups -----------------------------------------------------------------------------------

// The values an equality condition on one field accepts, when they can be looked up by key: not
// regular expressions (they match by pattern) nor arrays (they match the whole array, which is
// filed by its elements).
function equalityValues(cond) {
  const keyable = (v) => !(v instanceof B.BSONRegExp) && !Array.isArray(v) && V.typeName(v) !== 'unknown';
  if (Q.isOperatorDoc(cond)) {
    if (cond.has('$eq')) return keyable(cond.get('$eq')) ? [cond.get('$eq')] : null;
    const list = cond.get('$in');
    return Array.isArray(list) && list.every(keyable) ? list : null;
  }
  return keyable(cond) ? [cond] : null;
}

// Entries the filter may match, from an index: {size (an upper bound), collect() -> Set}, or null
// when no condition goes by an index. Every document of a matching entry's documents is filed, so
// the set holds whatever the caller's visible document is when it matches.
function plan(coll, filter) {
  let best = null;
  const take = (p) => { if (p && (!best || p.size < best.size)) best = p; };
  for (const [key, cond] of filter) {
    if (key === '$and') { for (const f of cond) take(plan(coll, f)); continue; }
    if (key === '$or') {
      const ps = cond.map((f) => plan(coll, f));
      if (ps.every(Boolean)) {
        take({ size: ps.reduce((n, p) => n + p.size, 0), collect: () => new Set(ps.flatMap((p) => [...p.collect()])) });
      }
      continue;
    }
    if (key.startsWith('$')) continue;
    const values = equalityValues(cond);
    if (!values) continue;
    if (key === '_id') {
      const found = new Set();
      for (const v of values) { const e = coll.entries.get(V.canon(v)); if (e) found.add(e); }
      take({ size: found.size, collect: () => found });
      continue;
    }
    const km = coll.fieldMaps.get(key);
    if (!km) continue;
    const sets = values.map((v) => km.byKey.get(V.canon(v))).filter(Boolean);
    take({ size: sets.reduce((n, s) => n + s.size, 0), collect: () => new Set(sets.flatMap((s) => [...s])) });
  }
  return best;
}

function bySeq(entries) {
  return [...entries].sort((a, b) => a.seq - b.seq);
}

// ---- index keys --------------------------------------------------------------------------------

function compileIndex(ix) {
  if (!ix._fields) {
    ix._fields = [...ix.key.keys()].map((k) => ({ name: k, parts: k.split('.') }));
    ix._partial = ix.partialFilterExpression ? Q.compileFilter(ix.partialFilterExpression) : null;
  }
  return ix;
}

const EMPTY_ARRAY_KEY = Symbol('emptyArray');

// Key tuples of a document for an index: one per array element on a multikey path.
function indexKeys(doc, ix) {
  compileIndex(ix);
  if (ix._partial && !ix._partial(doc)) return [];
  const perField = [];
  let arrays = [];
  let allMissing = true;
  for (const f of ix._fields) {
    const vals = Q.leaves(doc, f.parts);
    let expanded = [];
    let isArr = false;
    for (const v of vals) {
      if (Array.isArray(v)) {
        isArr = true;
        if (v.length === 0) expanded.push(EMPTY_ARRAY_KEY);
        else for (const e of v) expanded.push(e);  // an array may hold more values than a call takes arguments
      } else expanded.push(v);
    }
    if (vals.some((v) => v !== V.MISSING)) allMissing = false;
    if (isArr || vals.length > 1) arrays.push(f.name);
    expanded = expanded.map((v) => (v === V.MISSING ? null : v));
    const seen = new Map();
    for (const v of expanded) seen.set(v === EMPTY_ARRAY_KEY ? 'u' : V.canon(v), v);
    perField.push([...seen.values()]);
  }
  if (arrays.length > 1) throw err(171, `cannot index parallel arrays [${arrays[1]}] [${arrays[0]}]`);
  if (ix.sparse && allMissing) return [];
  let tuples = [[]];
  for (const vals of perField) tuples = tuples.flatMap((t) => vals.map((v) => [...t, v]));
  return tuples.map((t) => ({ values: t, key: t.map((v) => (v === EMPTY_ARRAY_KEY ? 'u' : V.canon(v))).join('|') }));
}

// The keys an equality on one field finds a document by: each value the path reaches and each
// element of an array there (a missing field is found as null), whatever an index's filter says.
function fieldKeys(doc, parts) {
  const out = [];
  for (const v of Q.leaves(doc, parts)) {
    if (Array.isArray(v)) for (const e of v) out.push(V.canon(e));
    else out.push(V.canon(v));
  }
  return out;
}

// Entries by key under one index. An entry is filed under the keys of all its documents, so that a
// snapshot, a transaction and a plain reader each find it by the document they see.
class KeyMap {
  constructor(keysOf) {
    this.keysOf = keysOf;
    this.byKey = new Map(); // key -> Set of entries
  }
  keysOfAll(docs) {
    const out = new Set();
    for (const d of docs) for (const k of this.keysOf(d)) out.add(k);
    return out;
  }
  refile(entry, was, now) {
    const before = this.keysOfAll(was);
    const after = this.keysOfAll(now);
    for (const k of before) {
      if (after.has(k)) continue;
      const set = this.byKey.get(k);
      set.delete(entry);
      if (!set.size) this.byKey.delete(k);
    }
    for (const k of after) {
      if (before.has(k)) continue;
      let set = this.byKey.get(k);
      if (!set) { set = new Set(); this.byKey.set(k, set); }
      set.add(entry);
    }
  }
  // The entries filed under any of `keys`, in natural order.
  holders(keys) {
    const out = new Set();
    for (const k of keys) { const set = this.byKey.get(k); if (set) for (const e of set) out.add(e); }
    return bySeq(out);
  }
}

function uniqueKeyMap(ix) {
  const km = new KeyMap((d) => {
    // A kept old version that an index made later cannot key (parallel arrays) is filed under none.
    try { return indexKeys(d, ix).map((k) => k.key); } catch { return []; }
  });
  km.ix = ix;
  return km;
}

function fieldKeyMap(path) {
  const parts = path.split('.');
  const km = new KeyMap((d) => fieldKeys(d, parts));
  km.path = path;
  return km;
}

// Sets the collection's indexes and the key maps they need, filing every entry in new ones.
function setIndexes(coll, indexes) {
  coll.indexes = indexes;
  const next = [];
  const need = (found, make) => {
    let km = next.find(found) || coll.keyMaps.find(found);
    if (!km) {
      km = make();
      for (const e of coll.entries.values()) km.refile(e, [], e.filed);
    }
    if (!next.includes(km)) next.push(km);
  };
  for (const ix of indexes) {
    if (ix.name === '_id_') continue;
    compileIndex(ix);
    if (ix.unique) need((km) => km.ix === ix, () => uniqueKeyMap(ix));
    const path = ix._fields[0].name;
    if (path !== '_id') need((km) => km.path === path, () => fieldKeyMap(path));
  }
  coll.keyMaps = next;
  coll.fieldMaps = new Map(next.filter((km) => km.path).map((km) => [km.path, km]));
  coll.uniqueMaps = new Map(next.filter((km) => km.ix).map((km) => [km.ix, km]));
}

// Files the entry under the keys of its documents now; called after every change to its versions
// or its pending write.
function reindex(entry) {
  const was = entry.filed;
  const now = entry.docs();
  if (was.length === now.length && was.every((d, i) => d === now[i])) return;
  entry.filed = now;
  for (const km of entry.coll.keyMaps) km.refile(entry, was, now);
}

function dupError(coll, ix, values) {
  const kv = new Map();
  [...ix.key.keys()].forEach((k, i) => kv.set(k, values[i] === EMPTY_ARRAY_KEY ? null : values[i]));
  const shown = '{ ' + [...kv].map(([k, v]) => `${k}: ${V.show(v)}`).join(', ') + ' }';
  return err(11000, `E11000 duplicate key error collection: ${coll.ns} index: ${ix.name} dup key: ${shown}`,
    { keyPattern: ix.key, keyValue: kv });
}

const writeConflict = () => err(112, 'WriteConflict error: this operation conflicted with another operation. Please retry your operation or multi-document transaction.', { labels: ['TransientTransactionError'] });

class WaitFor {
  constructor(entry) { this.entry = entry; }
}

// Checks the unique secondary indexes for a document about to be written at `self`.
// Gives a WaitFor when a plain write meets a key that a pending transaction holds.
function checkUnique(coll, doc, self, txn) {
  for (const ix of coll.indexes) {
    if (!ix.unique || ix.name === '_id_') continue;
    const mine = indexKeys(doc, ix);
    if (!mine.length) continue;
    const wanted = new Map(mine.map((k) => [k.key, k.values]));
    const clash = (other) => other && indexKeys(other, ix).find((k) => wanted.has(k.key));
    // Only entries filed under one of the keys can clash; they are looked at in natural order.
    for (const e of coll.uniqueMaps.get(ix).holders(wanted.keys())) {
      if (e === self) continue;
      const seen = visible(e, txn);
      const hit = clash(seen);
      if (hit) throw dupError(coll, ix, wanted.get(hit.key));
      if (txn) {
        const l = e.latest();
        if (l && l.v > txn.snapshot && !txn.writes.has(e) && clash(l.doc)) throw writeConflict();
        if (e.lock && e.lock !== txn && clash(e.lock.writes.get(e))) throw writeConflict();
      } else if (e.lock && clash(e.lock.writes.get(e))) {
        return new WaitFor(e);
      }
    }
  }
  return null;
}

// ---- writes ------------------------------------------------------------------------------------

function entryFor(coll, key) {
  let e = coll.entries.get(key);
  if (!e) { e = new Entry(coll, key); coll.entries.set(key, e); }
  return e;
}

// Throws WriteConflict when the transaction may not write the entry.
function checkClaim(entry, txn) {
  if (entry.lock && entry.lock !== txn) throw writeConflict();
  const l = entry.latest();
  if (l && l.v > txn.snapshot && !txn.writes.has(entry)) throw writeConflict();
}

// Claims an entry for a transactional write. The lock is taken together with the pending write, so
// that ending the transaction, which releases what it wrote, releases every lock it took.
function claim(entry, txn) {
  checkClaim(entry, txn);
  entry.lock = txn;
}

// Writes `doc` (null deletes) to the entry, inside the transaction or as a committed version.
function put(entry, doc, txn) {
  if (txn) {
    claim(entry, txn);
    txn.writes.set(entry, doc);
    reindex(entry);
    return;
  }
  entry.versions.push({ v: ++clock, doc });
  prune(entry);
}

function minSnapshot() {
  let m = Infinity;
  for (const t of activeTxns) if (t.snapshot < m) m = t.snapshot;
  return m;
}

function prune(entry, min = minSnapshot()) {
  dropOldVersions(entry, min);
  reindex(entry);
}

function dropOldVersions(entry, min) {
  const vs = entry.versions;
  let keepFrom = 0;
  for (let i = vs.length - 1; i >= 0; i--) if (vs[i].v <= min) { keepFrom = i; break; }
  if (keepFrom > 0) vs.splice(0, keepFrom);
  if (!entry.lock && vs.length === 1 && vs[0].doc === null && vs[0].v <= min) {
    if (entry.coll.entries.get(entry.key) === entry) entry.coll.entries.delete(entry.key);
    prunable.delete(entry);
    return;
  }
  if (!entry.lock && vs.length === 0) {
    if (entry.coll.entries.get(entry.key) === entry) entry.coll.entries.delete(entry.key);
    prunable.delete(entry);
    return;
  }
  if (vs.length > 1 || (vs.length && vs[0].doc === null)) prunable.add(entry);
  else prunable.delete(entry);
}

function pruneAll() {
  const min = minSnapshot();
  for (const e of [...prunable]) prune(e, min);
}

// ---- transactions ------------------------------------------------------------------------------

class Txn {
  constructor(session, txnNumber) {
    this.session = session;
    this.txnNumber = txnNumber;
    this.snapshot = clock;
    this.writes = new Map();
    this.created = [];
    this.state = 'inProgress';
    this.startedAt = Date.now();
    activeTxns.add(this);
  }
  commit() {
    const v = ++clock;
    for (const [entry, doc] of this.writes) {
      entry.versions.push({ v, doc });
      entry.release();
    }
    this.finish('committed');
    for (const entry of this.writes.keys()) prune(entry);
    for (const c of this.created) c.createdBy = null;
  }
  abort() {
    if (this.state !== 'inProgress') return;
    for (const entry of this.writes.keys()) {
      entry.release();
      if (!entry.versions.length && entry.coll.entries.get(entry.key) === entry) entry.coll.entries.delete(entry.key);
      reindex(entry);
    }
    for (const c of this.created) {
      if (c.createdBy === this && c.entries.size === 0 && c.indexes.length === 1 && c.db.collections.get(c.name) === c) {
        c.db.collections.delete(c.name);
      }
    }
    this.writes = new Map();
    this.finish('aborted');
  }
  finish(state) {
    this.state = state;
    activeTxns.delete(this);
    pruneAll();
  }
}

function waitForEntry(entry, ms) {
  return new Promise((resolve, reject) => {
    if (!entry.lock) { resolve(); return; }
    const t = setTimeout(() => reject(err(50, 'operation exceeded time limit')), ms);
    entry.waiters.push(() => { clearTimeout(t); resolve(); });
  });
}

module.exports = {
  databases, getDb, getColl, validateCollName, scan, visible, matchEntries, entryFor, put, checkClaim, checkUnique,
  indexKeys, compileIndex, setIndexes, dupError, writeConflict, WaitFor, Txn, activeTxns, waitForEntry, ID_INDEX,
  EMPTY_ARRAY_KEY, pruneAll,
};
