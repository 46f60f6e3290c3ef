'use strict';
// Value model: documents are Maps, arrays are Arrays, numbers are Int32/Long/Double/Decimal128,
// strings and booleans are native, null is null. Comparison follows mongod's canonical order.
const B = require('bson');

const MISSING = Symbol('missing');

const isDoc = (v) => v instanceof Map;
const isNumber = (v) => v instanceof B.Int32 || v instanceof B.Double || v instanceof B.Long || v instanceof B.Decimal128;

function typeName(v) {
  if (v === MISSING || v === undefined) return 'missing';
  if (v === null) return 'null';
  if (typeof v === 'string') return 'string';
  if (typeof v === 'boolean') return 'bool';
  if (v instanceof B.Int32) return 'int';
  if (v instanceof B.Double) return 'double';
  if (v instanceof B.Long) return 'long';
  if (v instanceof B.Decimal128) return 'decimal';
  if (v instanceof Map) return 'object';
  if (Array.isArray(v)) return 'array';
  if (v instanceof Date) return 'date';
  if (v instanceof B.ObjectId) return 'objectId';
  if (v instanceof B.Binary) return 'binData';
  if (v instanceof B.Timestamp) return 'timestamp';
  if (v instanceof B.BSONRegExp) return 'regex';
  if (v instanceof B.MinKey) return 'minKey';
  if (v instanceof B.MaxKey) return 'maxKey';
  if (v instanceof B.Code) return 'javascript';
  if (v instanceof B.BSONSymbol) return 'symbol';
  return 'unknown';
}

const TYPE_NUMBERS = {
  double: 1, string: 2, object: 3, array: 4, binData: 5, undefined: 6, objectId: 7, bool: 8, date: 9,
  null: 10, regex: 11, dbPointer: 12, javascript: 13, symbol: 14, javascriptWithScope: 15, int: 16,
  timestamp: 17, long: 18, decimal: 19, minKey: -1, maxKey: 127,
};

// Canonical sort brackets of mongod.
function bracket(t) {
  switch (t) {
    case 'minKey': return 0;
    case 'missing': case 'null': return 1;
    case 'int': case 'long': case 'double': case 'decimal': return 2;
    case 'string': case 'symbol': return 3;
    case 'object': return 4;
    case 'array': return 5;
    case 'binData': return 6;
    case 'objectId': return 7;
    case 'bool': return 8;
    case 'date': return 9;
    case 'timestamp': return 10;
    case 'regex': return 11;
    case 'javascript': return 12;
    case 'maxKey': return 100;
    default: return 50;
  }
}

// A number as either {big} (exact integer) or {dbl} (a non-integral or non-finite double).
function numParts(v) {
  if (v instanceof B.Int32) return { big: BigInt(v.value) };
  if (v instanceof B.Long) return { big: v.toBigInt() };
  let d;
  if (v instanceof B.Double) d = v.value;
  else if (v instanceof B.Decimal128) d = parseFloat(v.toString());
  else d = Number(v);
  if (Number.isFinite(d) && Number.isInteger(d)) return { big: BigInt(d) };
  return { dbl: d };
}

function cmpNumbers(a, b) {
  const x = numParts(a), y = numParts(b);
  if (x.big !== undefined && y.big !== undefined) return x.big < y.big ? -1 : x.big > y.big ? 1 : 0;
  if (x.dbl !== undefined && y.dbl !== undefined) {
    const p = x.dbl, q = y.dbl;
    if (Number.isNaN(p)) return Number.isNaN(q) ? 0 : -1;
    if (Number.isNaN(q)) return 1;
    return p < q ? -1 : p > q ? 1 : 0;
  }
  // One exact integer, one fractional/non-finite double.
  const flip = x.big === undefined;
  const big = flip ? y.big : x.big;
  const d = flip ? x.dbl : y.dbl;
  let r;
  if (Number.isNaN(d)) r = 1;
  else if (d === Infinity) r = -1;
  else if (d === -Infinity) r = 1;
  else {
    const fl = BigInt(Math.floor(d));
    r = big <= fl ? -1 : 1; // d is not integral, so big !== d
  }
  return flip ? -r : r;
}

function cmpStrings(a, b) {
  // mongod compares strings by their UTF-8 bytes.
  if (a === b) return 0;
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function compare(a, b) {
  const ta = typeName(a), tb = typeName(b);
  const ba = bracket(ta), bb = bracket(tb);
  if (ba !== bb) return ba < bb ? -1 : 1;
  switch (ba) {
    case 0: case 1: case 100: return 0;
    case 2: return cmpNumbers(a, b);
    case 3: return cmpStrings(String(a.valueOf ? a.valueOf() : a), String(b.valueOf ? b.valueOf() : b));
    case 4: {
      const ea = [...a.entries()], eb = [...b.entries()];
      for (let i = 0; i < Math.min(ea.length, eb.length); i++) {
        const bt = bracket(typeName(ea[i][1])) - bracket(typeName(eb[i][1]));
        if (bt) return bt < 0 ? -1 : 1;
        const kc = cmpStrings(ea[i][0], eb[i][0]);
        if (kc) return kc;
        const vc = compare(ea[i][1], eb[i][1]);
        if (vc) return vc;
      }
      return ea.length === eb.length ? 0 : ea.length < eb.length ? -1 : 1;
    }
    case 5: {
      for (let i = 0; i < Math.min(a.length, b.length); i++) {
        const c = compare(a[i], b[i]);
        if (c) return c;
      }
      return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
    }
    case 6: {
      if (a.buffer.length !== b.buffer.length) return a.buffer.length < b.buffer.length ? -1 : 1;
      if (a.sub_type !== b.sub_type) return a.sub_type < b.sub_type ? -1 : 1;
      return Buffer.compare(Buffer.from(a.buffer), Buffer.from(b.buffer));
    }
    case 7: return Buffer.compare(Buffer.from(a.id), Buffer.from(b.id));
    case 8: return a === b ? 0 : a ? 1 : -1;
    case 9: { const x = a.getTime(), y = b.getTime(); return x < y ? -1 : x > y ? 1 : 0; }
    case 10: { const x = a.toBigInt ? a.toBigInt() : 0n, y = b.toBigInt ? b.toBigInt() : 0n; return x < y ? -1 : x > y ? 1 : 0; }
    case 11: return cmpStrings(a.pattern + '/' + a.options, b.pattern + '/' + b.options);
    default: return cmpStrings(String(a), String(b));
  }
}

const equals = (a, b) => compare(a, b) === 0 && bracket(typeName(a)) === bracket(typeName(b));

// A string key such that two values have the same key exactly when mongod treats them as equal.
function canon(v) {
  const t = typeName(v);
  switch (t) {
    case 'missing': case 'null': return 'z';
    case 'string': return 's' + JSON.stringify(v);
    case 'symbol': return 's' + JSON.stringify(v.valueOf());
    case 'bool': return v ? 'T' : 'F';
    case 'int': case 'long': case 'double': case 'decimal': {
      const p = numParts(v);
      return 'n' + (p.big !== undefined ? p.big.toString() : String(p.dbl));
    }
    case 'object': {
      let s = '{';
      for (const [k, x] of v) s += JSON.stringify(k) + ':' + canon(x) + ',';
      return s + '}';
    }
    case 'array': return '[' + v.map(canon).join(',') + ']';
    case 'date': return 'd' + v.getTime();
    case 'objectId': return 'o' + v.toHexString();
    case 'binData': return 'b' + v.sub_type + ':' + Buffer.from(v.buffer).toString('hex');
    case 'timestamp': return 't' + v.toString();
    case 'regex': return 'r' + JSON.stringify([v.pattern, v.options]);
    case 'minKey': return 'm-';
    case 'maxKey': return 'm+';
    default: return 'x' + String(v);
  }
}

function toNumber(v) {
  if (v instanceof B.Long) return Number(v.toBigInt());
  if (v instanceof B.Decimal128) return parseFloat(v.toString());
  if (v instanceof B.Int32 || v instanceof B.Double) return v.value;
  return Number(v);
}

const INT32_MIN = -(2 ** 31), INT32_MAX = 2 ** 31 - 1;
const INT64_MIN = -(2n ** 63n), INT64_MAX = 2n ** 63n - 1n;

// Arithmetic with mongod's type promotion: int32 -> int64 on overflow, anything with a double is a double.
function arith(a, b, op) {
  const ta = typeName(a), tb = typeName(b);
  if (ta === 'decimal' || tb === 'decimal') {
    const r = op === '+' ? toNumber(a) + toNumber(b) : toNumber(a) * toNumber(b);
    return B.Decimal128.fromString(String(r));
  }
  if (ta === 'double' || tb === 'double') {
    return new B.Double(op === '+' ? toNumber(a) + toNumber(b) : toNumber(a) * toNumber(b));
  }
  const x = numParts(a).big, y = numParts(b).big;
  const r = op === '+' ? x + y : x * y;
  if (ta === 'int' && tb === 'int' && r >= INT32_MIN && r <= INT32_MAX) return new B.Int32(Number(r));
  if (r >= INT64_MIN && r <= INT64_MAX) return B.Long.fromBigInt(r);
  return null; // overflow of int64
}

function isTruthy(v) {
  if (v === null || v === MISSING || v === undefined || v === false) return false;
  if (isNumber(v)) return toNumber(v) !== 0;
  return true;
}

// mongod's shell-like rendering used in error messages: { a: "x", n: 1 }.
function show(v) {
  const t = typeName(v);
  switch (t) {
    case 'missing': return 'undefined';
    case 'null': return 'null';
    case 'string': return JSON.stringify(v);
    case 'bool': return String(v);
    case 'int': return String(v.value);
    case 'long': return v.toString();
    case 'double': return Number.isInteger(v.value) ? v.value.toFixed(1) : String(v.value);
    case 'decimal': return v.toString();
    case 'object': return v.size ? '{ ' + [...v].map(([k, x]) => `${k}: ${show(x)}`).join(', ') + ' }' : '{}';
    case 'array': return v.length ? '[ ' + v.map(show).join(', ') + ' ]' : '[]';
    case 'date': return `new Date(${v.getTime()})`;
    case 'objectId': return `ObjectId('${v.toHexString()}')`;
    case 'binData': return `BinData(${v.sub_type}, ${Buffer.from(v.buffer).toString('hex').toUpperCase()})`;
    case 'regex': return `/${v.pattern}/${v.options}`;
    default: return String(v);
  }
}

function clone(v) {
  if (v instanceof Map) { const m = new Map(); for (const [k, x] of v) m.set(k, clone(x)); return m; }
  if (Array.isArray(v)) return v.map(clone);
  return v; // scalars and bson values are treated as immutable
}

// Converts a plain JS reply value (numbers, objects) into the value model where needed.
function fromJs(v) {
  if (v instanceof Map || v === null) return v;
  if (typeof v === 'number') return Number.isInteger(v) && v >= INT32_MIN && v <= INT32_MAX ? new B.Int32(v) : new B.Double(v);
  if (Array.isArray(v)) return v.map(fromJs);
  if (typeof v === 'object' && v.constructor === Object) {
    const m = new Map();
    for (const [k, x] of Object.entries(v)) m.set(k, fromJs(x));
    return m;
  }
  return v;
}

module.exports = {
  MISSING, isDoc, isNumber, typeName, TYPE_NUMBERS, bracket, compare, equals, canon, toNumber, arith,
  isTruthy, show, clone, fromJs, INT32_MIN, INT32_MAX,
};
