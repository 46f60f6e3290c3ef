'use strict';
// Update operators and replacements with mongod's rules and errors. Works on a deep copy.
const B = require('bson');
const V = require('./values');
const Q = require('./query');
const { err } = require('./errors');

const { MISSING } = V;

const MODIFIERS = new Set(['$set', '$unset', '$inc', '$push', '$addToSet', '$pull', '$pullAll', '$pop',
  '$min', '$max', '$mul', '$currentDate', '$setOnInsert']);

const isUpdateOperators = (u) => u instanceof Map && u.size > 0 && [...u.keys()][0].startsWith('$');

function idText(doc) {
  return doc.has('_id') ? `{_id: ${V.show(doc.get('_id'))}}` : '{}';
}

// Walks to the parent of the last path part; `create` builds missing documents on the way.
function locate(doc, parts, create) {
  let cur = doc;
  for (let i = 0; i < parts.length - 1; i++) {
    const p = parts[i];
    let next;
    if (cur instanceof Map) next = cur.has(p) ? cur.get(p) : MISSING;
    else if (Array.isArray(cur)) {
      if (!/^\d+$/.test(p)) {
        if (!create) return null;
        throw err(28, `Cannot create field '${p}' in element {${parts[i - 1]}: ${V.show(cur)}}`);
      }
      next = Number(p) < cur.length ? cur[Number(p)] : MISSING;
    }
    if (next === MISSING) {
      if (!create) return null;
      next = new Map();
      assign(cur, p, next);
    } else if (!(next instanceof Map) && !Array.isArray(next)) {
      if (!create) return null;
      throw err(28, `Cannot create field '${parts[i + 1]}' in element {${p}: ${V.show(next)}}`);
    }
    cur = next;
  }
  return cur;
}

function assign(container, key, value) {
  if (Array.isArray(container)) {
    const idx = Number(key);
    while (container.length < idx) container.push(null);
    container[idx] = value;
  } else container.set(key, value);
}

function read(container, key) {
  if (Array.isArray(container)) {
    if (!/^\d+$/.test(key)) return MISSING;
    const i = Number(key);
    return i < container.length ? container[i] : MISSING;
  }
  return container.has(key) ? container.get(key) : MISSING;
}

function checkArrayParent(container, key, parts) {
  if (Array.isArray(container) && !/^\d+$/.test(key)) {
    throw err(28, `Cannot create field '${key}' in element {${parts[parts.length - 2]}: ${V.show(container)}}`);
  }
}

function eachArg(v) {
  if (v instanceof Map && v.has('$each')) {
    const each = v.get('$each');
    if (!Array.isArray(each)) throw err(2, `The argument to $each in $addToSet must be an array but it was of type ${V.typeName(each)}`);
    return { values: each, mods: v };
  }
  return { values: [v], mods: null };
}

function pullPredicate(cond) {
  if (cond instanceof Map && cond.size && Q.isOperatorDoc(cond)) {
    const ops = Q.compileFilter(new Map([['x', cond]]));
    return (e) => ops(new Map([['x', e]]));
  }
  if (cond instanceof Map) {
    const f = Q.compileFilter(cond);
    return (e) => e instanceof Map && f(e);
  }
  if (cond instanceof B.BSONRegExp) {
    const f = Q.compileFilter(new Map([['x', cond]]));
    return (e) => f(new Map([['x', e]]));
  }
  return (e) => V.equals(e, cond);
}

function applyOne(doc, op, path, arg) {
  const parts = path.split('.');
  const last = parts[parts.length - 1];
  const needsCreate = !['$unset', '$pull', '$pullAll', '$pop'].includes(op);
  const parent = locate(doc, parts, needsCreate);
  if (parent === null) return; // nothing to remove along a missing path
  const cur = read(parent, last);
  const set = (v) => { checkArrayParent(parent, last, parts); assign(parent, last, v); };
  switch (op) {
    case '$set': case '$setOnInsert':
      set(V.clone(arg)); break;
    case '$unset':
      if (cur === MISSING) return;
      if (Array.isArray(parent)) parent[Number(last)] = null; else parent.delete(last);
      break;
    case '$inc': case '$mul': {
      if (!V.isNumber(arg)) {
        throw err(14, `Cannot ${op === '$inc' ? 'increment' : 'multiply'} with non-numeric argument: {${path}: ${V.show(arg)}}`);
      }
      if (cur === MISSING) { set(op === '$inc' ? arg : V.arith(new B.Int32(0), arg, '*')); break; }
      if (!V.isNumber(cur)) {
        throw err(14, `Cannot apply ${op} to a value of non-numeric type. ${idText(doc)} has the field '${last}' of non-numeric type ${V.typeName(cur)}`);
      }
      const r = V.arith(cur, arg, op === '$inc' ? '+' : '*');
      if (r === null) throw err(2, `Failed to apply ${op} operations to current value (${V.show(cur)}) for document ${idText(doc)}`);
      set(r);
      break;
    }
    case '$min': case '$max': {
      if (cur === MISSING) { set(V.clone(arg)); break; }
      const c = V.compare(arg, cur);
      if ((op === '$min' && c < 0) || (op === '$max' && c > 0)) set(V.clone(arg));
      break;
    }
    case '$currentDate': {
      let type = 'date';
      if (arg instanceof Map) {
        for (const [k, v] of arg) {
          if (k !== '$type') throw err(2, `Unrecognized $currentDate option: ${k}`);
          if (v !== 'date' && v !== 'timestamp') throw err(2, "The '$type' string field is required to be 'date' or 'timestamp': {$currentDate: {field : {$type: 'date'}}}");
          type = v;
        }
      } else if (typeof arg !== 'boolean') throw err(2, `${V.typeName(arg)} is not valid type for $currentDate. Please use a boolean ('true') or a $type expression ({$type: 'timestamp/date'}).`);
      set(type === 'date' ? new Date() : B.Timestamp.fromBits(0, Math.floor(Date.now() / 1000)));
      break;
    }
    case '$push': {
      if (cur !== MISSING && !Array.isArray(cur)) {
        throw err(2, `The field '${path}' must be an array but is of type ${V.typeName(cur)} in document ${idText(doc)}`);
      }
      const { values, mods } = eachArg(arg);
      const arr = cur === MISSING ? [] : cur;
      let position = arr.length;
      if (mods) {
        for (const k of mods.keys()) {
          if (!['$each', '$slice', '$sort', '$position'].includes(k)) throw err(2, `Unrecognized clause in $push: ${k}`);
        }
        if (mods.has('$position')) {
          let p = V.toNumber(mods.get('$position'));
          if (p < 0) p = Math.max(0, arr.length + p);
          position = Math.min(p, arr.length);
        }
      }
      // Element by element: $each may hold more values than a call takes arguments.
      const tail = arr.splice(position);
      for (const v of values) arr.push(V.clone(v));
      for (const v of tail) arr.push(v);
      let result = arr;
      if (mods && mods.has('$sort')) {
        const s = mods.get('$sort');
        if (s instanceof Map) {
          const { compileSort } = require('./aggregate');
          result = compileSort(s)(result);
        } else {
          const d = V.toNumber(s);
          result = [...result].sort((a, b) => V.compare(a, b) * d);
        }
      }
      if (mods && mods.has('$slice')) {
        const n = V.toNumber(mods.get('$slice'));
        result = n >= 0 ? result.slice(0, n) : result.slice(Math.max(0, result.length + n));
      }
      set(result);
      break;
    }
    case '$addToSet': {
      if (cur !== MISSING && !Array.isArray(cur)) {
        throw err(2, `Cannot apply $addToSet to non-array field. Field named '${last}' has non-array type ${V.typeName(cur)}`);
      }
      const { values, mods } = eachArg(arg);
      if (mods) for (const k of mods.keys()) if (k !== '$each') throw err(2, `Found unexpected fields after $each in $addToSet: ${V.show(mods)}`);
      const arr = cur === MISSING ? [] : cur;
      const seen = new Set(arr.map(V.canon));
      for (const v of values) {
        const c = V.canon(v);
        if (!seen.has(c)) { seen.add(c); arr.push(V.clone(v)); }
      }
      set(arr);
      break;
    }
    case '$pull': case '$pullAll': {
      if (cur === MISSING) return;
      if (!Array.isArray(cur)) {
        throw err(2, op === '$pull' ? 'Cannot apply $pull to a non-array value' : `$pullAll requires an array argument but was given a ${V.typeName(cur)}`);
      }
      let pred;
      if (op === '$pullAll') {
        if (!Array.isArray(arg)) throw err(2, `$pullAll requires an array argument but was given a ${V.typeName(arg)}`);
        const set2 = new Set(arg.map(V.canon));
        pred = (e) => set2.has(V.canon(e));
      } else pred = pullPredicate(arg);
      assign(parent, last, cur.filter((e) => !pred(e)));
      break;
    }
    case '$pop': {
      if (!V.isNumber(arg) || ![1, -1].includes(V.toNumber(arg))) throw err(9, `Expected a number in: ${path}: ${V.show(arg)}`);
      if (cur === MISSING) return;
      if (!Array.isArray(cur)) throw err(14, `Path '${path}' contains an element of non-array type '${V.typeName(cur)}'`);
      if (V.toNumber(arg) === 1) cur.pop(); else cur.shift();
      break;
    }
    default: break;
  }
}

function comparePaths(a, b) {
  const x = a.split('.'), y = b.split('.');
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

// Checks an update document without applying it, so errors come even when nothing matches.
function validateUpdate(update) {
  if (!(update instanceof Map)) throw err(9, 'Update argument must be either an object or an array');
  if (Array.isArray(update)) throw err(2, 'pipeline-style updates are not supported by the test server');
  if (!isUpdateOperators(update)) {
    for (const k of update.keys()) {
      if (k.startsWith('$')) throw err(52, `The dollar ($) prefixed field '${k}' in '${k}' is not valid for storage.`);
    }
    return [];
  }
  const ops = [];
  for (const [op, fields] of update) {
    if (!MODIFIERS.has(op)) {
      throw err(9, `Unknown modifier: ${op}. Expected a valid update modifier or pipeline-style update specified as an array`);
    }
    if (!(fields instanceof Map)) {
      throw err(9, `Modifiers operate on fields but we found type ${V.typeName(fields)} instead. For example: {$mod: {<field>: ...}} not {${op}: ${V.show(fields)}}`);
    }
    for (const [path, arg] of fields) {
      if (!path || path.split('.').some((p) => !p)) throw err(56, `An empty update path is not valid.`);
      if (path.split('.').some((p) => p.startsWith('$'))) {
        throw err(2, `The positional operator is not supported by the test server: '${path}'`);
      }
      ops.push({ op, path, arg });
    }
  }
  ops.sort((a, b) => comparePaths(a.path, b.path));
  for (let i = 1; i < ops.length; i++) {
    const a = ops[i - 1].path, b = ops[i].path;
    if (a === b || b.startsWith(a + '.')) throw err(40, `Updating the path '${b}' would create a conflict at '${a}'`);
  }
  return ops;
}

// Gives the updated copy of `doc`. `insert` is true when building an upserted document.
function applyUpdate(doc, update, { insert = false } = {}) {
  const ops = validateUpdate(update);
  const oldId = doc.has('_id') ? doc.get('_id') : MISSING;
  let out;
  if (!isUpdateOperators(update)) {
    out = new Map();
    if (oldId !== MISSING) out.set('_id', oldId);
    for (const [k, v] of update) {
      if (k === '_id') {
        if (oldId !== MISSING && !V.equals(v, oldId)) {
          throw err(66, `After applying the update, the (immutable) field '_id' was found to have been altered to _id: ${V.show(v)}`);
        }
        if (oldId === MISSING) { const rest = out; out = new Map([['_id', v], ...rest]); }
        continue;
      }
      out.set(k, V.clone(v));
    }
    return out;
  }
  out = V.clone(doc);
  for (const { op, path, arg } of ops) {
    if (op === '$setOnInsert' && !insert) continue;
    if (!insert && (path === '_id' || path.startsWith('_id.'))) {
      const trial = V.clone(out);
      applyOne(trial, op, path, arg);
      if (!V.equals(trial.get('_id'), oldId)) {
        throw err(66, `Performing an update on the path '_id' would modify the immutable field '_id'`);
      }
    }
    applyOne(out, op, path, arg);
  }
  return out;
}

module.exports = { applyUpdate, validateUpdate, isUpdateOperators };
