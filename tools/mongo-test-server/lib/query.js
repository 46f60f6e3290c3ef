'use strict';
// Query filters compiled into predicates over Map documents, with mongod's path and array rules.
const B = require('bson');
const V = require('./values');
const { err } = require('./errors');

const { MISSING } = V;

// Collects the values a dotted path reaches, walking into arrays of documents as mongod does.
function leaves(value, parts, i = 0, out = []) {
  if (i === parts.length) { out.push(value); return out; }
  if (value instanceof Map) {
    const part = parts[i];
    if (!value.has(part)) out.push(MISSING);
    else leaves(value.get(part), parts, i + 1, out);
  } else if (Array.isArray(value)) {
    const before = out.length;
    const part = parts[i];
    if (/^\d+$/.test(part)) {
      const idx = Number(part);
      if (idx < value.length) leaves(value[idx], parts, i + 1, out);
    }
    for (const e of value) if (e instanceof Map) leaves(e, parts, i, out);
    if (out.length === before) out.push(MISSING);
  } else {
    out.push(MISSING);
  }
  return out;
}

// Single value at a path without array expansion (used by sort keys, expressions and updates).
function getPath(doc, path) {
  const parts = typeof path === 'string' ? path.split('.') : path;
  let cur = doc;
  for (let i = 0; i < parts.length; i++) {
    const p = parts[i];
    if (cur instanceof Map) {
      if (!cur.has(p)) return MISSING;
      cur = cur.get(p);
    } else if (Array.isArray(cur)) {
      if (/^\d+$/.test(p)) {
        const idx = Number(p);
        if (idx >= cur.length) return MISSING;
        cur = cur[idx];
      } else {
        // Field path through an array yields the array of the element values.
        const rest = parts.slice(i);
        const vals = [];
        for (const e of cur) {
          if (e instanceof Map || Array.isArray(e)) {
            const v = getPath(e, rest);
            if (v !== MISSING) vals.push(v);
          }
        }
        return vals;
      }
    } else {
      return MISSING;
    }
  }
  return cur;
}

function anyLeaf(vals, pred) {
  for (const v of vals) {
    if (pred(v)) return true;
    if (Array.isArray(v)) for (const e of v) if (pred(e)) return true;
  }
  return false;
}

const isOperatorDoc = (v) => v instanceof Map && v.size > 0 && [...v.keys()][0].startsWith('$');

function regexOf(v) {
  if (v instanceof B.BSONRegExp) {
    const flags = v.options.replace(/[^imsx]/g, '').replace('x', '');
    try { return new RegExp(v.pattern, flags + 'u'); } catch { return new RegExp(v.pattern, flags); }
  }
  return null;
}

function regexMatch(re, v) {
  if (typeof v === 'string') return re.test(v);
  if (v instanceof B.BSONSymbol) return re.test(v.valueOf());
  return false;
}

function eqPred(q) {
  const re = regexOf(q);
  if (re) return (v) => regexMatch(re, v) || (v instanceof B.BSONRegExp && V.equals(v, q));
  if (q === null) return (v) => v === null || v === MISSING;
  const qb = V.bracket(V.typeName(q));
  return (v) => v !== MISSING && V.bracket(V.typeName(v)) === qb && V.compare(v, q) === 0;
}

function cmpPred(op, q) {
  const qt = V.typeName(q);
  const qb = V.bracket(qt);
  return (v) => {
    if (v === MISSING) v = null;
    const vt = V.typeName(v);
    let c;
    if (qt === 'minKey' || qt === 'maxKey' || vt === 'minKey' || vt === 'maxKey') c = V.compare(v, q);
    else if (V.bracket(vt) !== qb) return false;
    else c = V.compare(v, q);
    switch (op) {
      case '$gt': return c > 0;
      case '$gte': return c >= 0;
      case '$lt': return c < 0;
      case '$lte': return c <= 0;
    }
    return false;
  };
}

const TYPE_ALIASES = new Set(Object.keys(V.TYPE_NUMBERS));

function typePred(spec) {
  const list = Array.isArray(spec) ? spec : [spec];
  if (Array.isArray(spec) && spec.length === 0) throw err(2, '$type must match at least one type');
  const names = list.map((t) => {
    if (typeof t === 'string') {
      if (t === 'number' || TYPE_ALIASES.has(t)) return t;
      throw err(2, `Unknown type name alias: ${t}`);
    }
    if (V.isNumber(t)) {
      const n = V.toNumber(t);
      const name = Object.keys(V.TYPE_NUMBERS).find((k) => V.TYPE_NUMBERS[k] === n);
      if (!name) throw err(2, `Invalid numerical type code: ${n}`);
      return name;
    }
    throw err(14, 'type must be represented as a number or a string');
  });
  return (v) => {
    if (v === MISSING) return false;
    const t = V.typeName(v);
    return names.some((n) => n === t || (n === 'number' && V.isNumber(v)));
  };
}

function needArray(op, v) {
  if (!Array.isArray(v)) throw err(2, `${op} needs an array`);
  return v;
}

// Compiles {$op: arg, ...} applied to the values at one path into a predicate over the leaf list.
function compileOperators(spec, path) {
  const preds = [];
  let regexOptions = null;
  if (spec.has('$options')) {
    regexOptions = spec.get('$options');
    if (!spec.has('$regex')) throw err(2, '$options needs a $regex');
  }
  for (const [op, arg] of spec) {
    switch (op) {
      case '$eq': { const p = eqPred(arg); preds.push((vals) => anyLeaf(vals, p)); break; }
      case '$ne': { const p = eqPred(arg); preds.push((vals) => !anyLeaf(vals, p)); break; }
      case '$gt': case '$gte': case '$lt': case '$lte': {
        if (arg instanceof B.BSONRegExp) throw err(2, `Can't have RegEx as arg to predicate over field '${path}'.`);
        const p = cmpPred(op, arg);
        preds.push((vals) => anyLeaf(vals, p));
        break;
      }
      case '$in': case '$nin': {
        const list = needArray(op, arg).map((x) => {
          if (isOperatorDoc(x)) throw err(2, `cannot nest $ under ${op}`);
          return eqPred(x);
        });
        const pin = (vals) => list.some((p) => anyLeaf(vals, p));
        preds.push(op === '$in' ? pin : (vals) => !pin(vals));
        break;
      }
      case '$exists': {
        const want = V.isTruthy(arg);
        preds.push((vals) => vals.some((v) => v !== MISSING) === want);
        break;
      }
      case '$type': { const p = typePred(arg); preds.push((vals) => anyLeaf(vals, p)); break; }
      case '$size': {
        if (!V.isNumber(arg)) throw err(2, '$size needs a number');
        const n = V.toNumber(arg);
        if (!Number.isInteger(n) || n < 0) throw err(2, n < 0 ? '$size may not be negative' : '$size must be a whole number');
        preds.push((vals) => vals.some((v) => Array.isArray(v) && v.length === n));
        break;
      }
      case '$all': {
        const list = needArray(op, arg);
        const ps = list.map((x) => {
          if (x instanceof Map && x.has('$elemMatch')) return compileOperators(x, path);
          const p = eqPred(x);
          return (vals) => anyLeaf(vals, p) || (Array.isArray(x) && vals.some((v) => V.equals(v, x)));
        });
        preds.push((vals) => ps.length > 0 && ps.every((p) => p(vals)));
        break;
      }
      case '$elemMatch': {
        if (!(arg instanceof Map)) throw err(2, '$elemMatch needs an Object');
        let p;
        if (isOperatorDoc(arg) && ![...arg.keys()].some((k) => k === '$and' || k === '$or' || k === '$nor')) {
          const inner = compileOperators(arg, path);
          p = (e) => inner([e]);
        } else {
          const inner = compileFilter(arg);
          p = (e) => e instanceof Map && inner(e);
        }
        preds.push((vals) => vals.some((v) => Array.isArray(v) && v.some(p)));
        break;
      }
      case '$regex': {
        let pattern, options = '';
        if (arg instanceof B.BSONRegExp) { pattern = arg.pattern; options = arg.options; }
        else if (typeof arg === 'string') pattern = arg;
        else throw err(2, '$regex has to be a string');
        if (regexOptions !== null) {
          if (typeof regexOptions !== 'string') throw err(2, '$options has to be a string');
          options = regexOptions;
        }
        const re = regexOf(new B.BSONRegExp(pattern, options));
        preds.push((vals) => anyLeaf(vals, (v) => regexMatch(re, v)));
        break;
      }
      case '$options': break;
      case '$mod': {
        const a = needArray(op, arg);
        if (a.length !== 2 || !a.every(V.isNumber)) throw err(2, 'malformed mod, needs to be an array of two numbers');
        const d = V.toNumber(a[0]), r = V.toNumber(a[1]);
        if (d === 0) throw err(2, 'divisor cannot be 0');
        preds.push((vals) => anyLeaf(vals, (v) => V.isNumber(v) && Math.trunc(V.toNumber(v)) % d === r));
        break;
      }
      case '$not': {
        let inner;
        if (arg instanceof B.BSONRegExp) { const re = regexOf(arg); inner = (vals) => anyLeaf(vals, (v) => regexMatch(re, v)); }
        else if (arg instanceof Map) {
          if (arg.size === 0) throw err(2, '$not cannot be empty');
          if (!isOperatorDoc(arg)) throw err(2, '$not needs a regex or a document');
          inner = compileOperators(arg, path);
        } else throw err(2, '$not needs a regex or a document');
        preds.push((vals) => !inner(vals));
        break;
      }
      default:
        throw err(2, `unknown operator: ${op}`);
    }
  }
  return (vals) => preds.every((p) => p(vals));
}

function compileFilter(filter) {
  if (!(filter instanceof Map)) throw err(2, 'filter must be an object');
  const preds = [];
  for (const [key, val] of filter) {
    if (key.startsWith('$')) {
      switch (key) {
        case '$and': case '$or': case '$nor': {
          if (!Array.isArray(val) || val.length === 0) throw err(2, `${key} must be a nonempty array`);
          const subs = val.map((f) => {
            if (!(f instanceof Map)) throw err(2, `$or/$and/$nor entries need to be full objects`);
            return compileFilter(f);
          });
          if (key === '$and') preds.push((d) => subs.every((s) => s(d)));
          else if (key === '$or') preds.push((d) => subs.some((s) => s(d)));
          else preds.push((d) => !subs.some((s) => s(d)));
          break;
        }
        case '$comment': break;
        case '$where': case '$expr': case '$text': case '$jsonSchema': case '$sampleRate':
          throw err(2, `${key} is not supported by the test server`);
        default: throw err(2, `unknown top level operator: ${key}`);
      }
      continue;
    }
    const parts = key.split('.');
    let p;
    if (isOperatorDoc(val)) {
      p = compileOperators(val, key);
    } else {
      const e = eqPred(val);
      p = (vals) => anyLeaf(vals, e);
    }
    preds.push((d) => p(leaves(d, parts)));
  }
  if (preds.length === 1) return preds[0];
  return (d) => preds.every((p) => p(d));
}

// Equality conditions of a filter, used to seed an upserted document.
function equalityFields(filter, out = []) {
  for (const [key, val] of filter) {
    if (key === '$and' && Array.isArray(val)) { for (const f of val) if (f instanceof Map) equalityFields(f, out); continue; }
    if (key.startsWith('$')) continue;
    if (isOperatorDoc(val)) {
      if (val.has('$eq')) out.push([key, val.get('$eq')]);
      else if (val.has('$in') && Array.isArray(val.get('$in')) && val.get('$in').length === 1) out.push([key, val.get('$in')[0]]);
      continue;
    }
    if (val instanceof B.BSONRegExp) continue;
    out.push([key, val]);
  }
  return out;
}

module.exports = { compileFilter, leaves, getPath, equalityFields, isOperatorDoc };
