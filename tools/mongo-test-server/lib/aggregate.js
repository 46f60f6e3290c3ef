'use strict';
// Aggregation expressions, projections, sorting and the pipeline stages the test server supports.
const B = require('bson');
const V = require('./values');
const Q = require('./query');
const { err } = require('./errors');

const { MISSING } = V;

// ---- expressions -------------------------------------------------------------------------------

const nullish = (v) => v === null || v === MISSING;

const EXPR_OPS = {
  $literal: (args) => args,
  $ifNull: (args, ev) => {
    for (let i = 0; i < args.length - 1; i++) { const v = ev(args[i]); if (!nullish(v)) return v; }
    return ev(args[args.length - 1]);
  },
  $cond: (args, ev) => {
    let c, t, f;
    if (args instanceof Map) { c = args.get('if'); t = args.get('then'); f = args.get('else'); }
    else [c, t, f] = args;
    return V.isTruthy(ev(c)) ? ev(t) : ev(f);
  },
  $eq: (a, ev) => V.compare(ev(a[0]), ev(a[1])) === 0,
  $ne: (a, ev) => V.compare(ev(a[0]), ev(a[1])) !== 0,
  $gt: (a, ev) => V.compare(ev(a[0]), ev(a[1])) > 0,
  $gte: (a, ev) => V.compare(ev(a[0]), ev(a[1])) >= 0,
  $lt: (a, ev) => V.compare(ev(a[0]), ev(a[1])) < 0,
  $lte: (a, ev) => V.compare(ev(a[0]), ev(a[1])) <= 0,
  $cmp: (a, ev) => new B.Int32(V.compare(ev(a[0]), ev(a[1]))),
  $and: (a, ev) => a.every((x) => V.isTruthy(ev(x))),
  $or: (a, ev) => a.some((x) => V.isTruthy(ev(x))),
  $not: (a, ev) => !V.isTruthy(ev(Array.isArray(a) ? a[0] : a)),
  $size: (a, ev) => {
    const v = ev(Array.isArray(a) ? a[0] : a);
    if (!Array.isArray(v)) throw err(17124, `The argument to $size must be an array. Type of argument is ${V.typeName(v)}`);
    return new B.Int32(v.length);
  },
  $in: (a, ev) => {
    const x = ev(a[0]), list = ev(a[1]);
    if (!Array.isArray(list)) throw err(40081, `$in requires an array as a second argument, found: ${V.typeName(list)}`);
    return list.some((e) => V.compare(e, x) === 0);
  },
  $arrayElemAt: (a, ev) => {
    const arr = ev(a[0]), idx = ev(a[1]);
    if (nullish(arr) || nullish(idx)) return null;
    if (!Array.isArray(arr)) throw err(28689, "$arrayElemAt's first argument must be an array");
    let i = V.toNumber(idx);
    if (i < 0) i += arr.length;
    return i >= 0 && i < arr.length ? arr[i] : MISSING;
  },
  $concat: (a, ev) => {
    let s = '';
    for (const x of a) {
      const v = ev(x);
      if (nullish(v)) return null;
      if (typeof v !== 'string') throw err(16702, `$concat only supports strings, not ${V.typeName(v)}`);
      s += v;
    }
    return s;
  },
  $add: (a, ev) => {
    let acc = new B.Int32(0);
    for (const x of a) {
      const v = ev(x);
      if (nullish(v)) return null;
      if (!V.isNumber(v)) throw err(16554, `$add only supports numeric or date types, not ${V.typeName(v)}`);
      acc = V.arith(acc, v, '+');
    }
    return acc;
  },
};

function evalExpr(expr, root, vars = {}) {
  const ev = (e) => evalExpr(e, root, vars);
  if (typeof expr === 'string') {
    if (expr.startsWith('$$')) {
      const [name, ...rest] = expr.slice(2).split('.');
      let base;
      if (name === 'ROOT' || name === 'CURRENT') base = root;
      else if (name === 'REMOVE') return MISSING;
      else if (name === 'NOW') base = new Date();
      else if (Object.prototype.hasOwnProperty.call(vars, name)) base = vars[name];
      else throw err(17276, `Use of undefined variable: ${name}`);
      return rest.length ? Q.getPath(base, rest) : base;
    }
    if (expr.startsWith('$')) {
      if (expr.length === 1) throw err(16872, "'$' by itself is not a valid FieldPath");
      return Q.getPath(root, expr.slice(1));
    }
    return expr;
  }
  if (Array.isArray(expr)) return expr.map((e) => { const v = ev(e); return v === MISSING ? null : v; });
  if (expr instanceof Map) {
    const keys = [...expr.keys()];
    if (keys.length && keys[0].startsWith('$')) {
      if (keys.length !== 1) throw err(15983, `an expression spec must contain exactly one field, the name of the expression. Found ${keys.length} fields`);
      const op = EXPR_OPS[keys[0]];
      if (!op) throw err(168, `Unrecognized expression '${keys[0]}'`);
      const args = expr.get(keys[0]);
      if (keys[0] === '$literal') return args;
      return op(Array.isArray(args) || keys[0] === '$cond' ? args : [args], ev);
    }
    const out = new Map();
    for (const [k, e] of expr) { const v = ev(e); if (v !== MISSING) out.set(k, v); }
    return out;
  }
  return expr;
}

// Checks an expression for unknown operators up front, so a bad pipeline fails even on no input.
function checkExpr(expr) {
  if (Array.isArray(expr)) { expr.forEach(checkExpr); return; }
  if (!(expr instanceof Map)) return;
  const keys = [...expr.keys()];
  if (keys.length && keys[0].startsWith('$')) {
    if (!EXPR_OPS[keys[0]]) throw err(168, `Unrecognized expression '${keys[0]}'`);
    if (keys[0] !== '$literal') checkExpr(expr.get(keys[0]));
    return;
  }
  for (const e of expr.values()) checkExpr(e);
}

// ---- projection --------------------------------------------------------------------------------

function compileProjection(spec, { stage = false } = {}) {
  if (!(spec instanceof Map)) throw err(2, 'projection must be an object');
  const tree = new Map();
  let mode = null; // 'include' | 'exclude'
  let idRule = null;
  const setMode = (m, path) => {
    if (path === '_id' && m !== 'expr') return;
    const want = m === 'expr' ? 'include' : m;
    if (mode && mode !== want) {
      if (want === 'exclude') throw err(31254, `Invalid ${stage ? '$project ' : ''}:: caused by :: Cannot do exclusion on field ${path} in inclusion projection`);
      throw err(31253, `Invalid ${stage ? '$project ' : ''}:: caused by :: Cannot do inclusion on field ${path} in exclusion projection`);
    }
    mode = want;
  };
  const add = (path, node) => {
    const parts = path.split('.');
    let cur = tree;
    for (let i = 0; i < parts.length - 1; i++) {
      let n = cur.get(parts[i]);
      if (!n) { n = { children: new Map() }; cur.set(parts[i], n); }
      if (!n.children) throw err(31250, `Path collision at ${path}`);
      cur = n.children;
    }
    if (cur.has(parts[parts.length - 1])) throw err(31250, `Path collision at ${path}`);
    cur.set(parts[parts.length - 1], node);
  };
  const walk = (m, prefix) => {
    for (const [k, v] of m) {
      if (k.startsWith('$')) throw err(31252, `Invalid projection :: caused by :: FieldPath field names may not start with '$'. Consider using $getField or $setField.`);
      const path = prefix ? prefix + '.' + k : k;
      if (path.endsWith('.$') || path.includes('.$.')) throw err(2, 'positional projection is not supported by the test server');
      if (typeof v === 'boolean' || V.isNumber(v)) {
        const inc = V.isTruthy(v);
        if (path === '_id') { idRule = inc; continue; }
        setMode(inc ? 'include' : 'exclude', path);
        add(path, inc ? { include: true } : { exclude: true });
      } else if (v instanceof Map && !Q.isOperatorDoc(v)) {
        if (v.size === 0) throw err(51270, 'An empty sub-projection is not a valid value');
        walk(v, path);
      } else {
        checkExpr(v);
        setMode('expr', path);
        if (path === '_id') idRule = 'expr';
        add(path, { expr: v });
      }
    }
  };
  walk(spec, '');
  if (!mode) mode = idRule === false || idRule === null ? 'exclude' : 'include';
  if (idRule === false) { if (mode === 'exclude') add('_id', { exclude: true }); }
  else if (mode === 'include' && idRule !== 'expr' && !tree.has('_id')) tree.set('_id', { include: true, first: true });

  const include = (doc, nodes, root) => {
    const out = new Map();
    if (nodes.get('_id')?.first && doc.has('_id')) out.set('_id', doc.get('_id'));
    for (const [k, v] of doc) {
      const n = nodes.get(k);
      if (!n || n.expr !== undefined || n.first) continue;
      if (n.include) out.set(k, V.clone(v));
      else if (n.children) {
        if (v instanceof Map) out.set(k, include(v, n.children, root));
        else if (Array.isArray(v)) out.set(k, includeArray(v, n.children, root));
      }
    }
    for (const [k, n] of nodes) {
      if (n.expr !== undefined) {
        const val = evalExpr(n.expr, root);
        if (val !== MISSING) out.set(k, val);
      } else if (n.children && !doc.has(k) && hasExpr(n.children)) {
        out.set(k, include(new Map(), n.children, root));
      }
    }
    return out;
  };
  const includeArray = (arr, nodes, root) => arr
    .filter((e) => e instanceof Map || Array.isArray(e))
    .map((e) => (e instanceof Map ? include(e, nodes, root) : includeArray(e, nodes, root)));
  const exclude = (doc, nodes) => {
    const out = new Map();
    for (const [k, v] of doc) {
      const n = nodes.get(k);
      if (!n) out.set(k, v);
      else if (n.children) {
        if (v instanceof Map) out.set(k, exclude(v, n.children));
        else if (Array.isArray(v)) out.set(k, v.map((e) => (e instanceof Map ? exclude(e, n.children) : e)));
        else out.set(k, v);
      }
    }
    return out;
  };
  return mode === 'include' ? (doc) => include(doc, tree, doc) : (doc) => exclude(doc, tree);
}

function hasExpr(nodes) {
  for (const n of nodes.values()) if (n.expr !== undefined || (n.children && hasExpr(n.children))) return true;
  return false;
}

// ---- sorting -----------------------------------------------------------------------------------

function compileSort(spec, code = 15974) {
  if (!(spec instanceof Map)) throw err(code, 'sort must be an object');
  if (spec.size === 0) throw err(15976, '$sort stage must have at least one sort key');
  const keys = [];
  for (const [path, dir] of spec) {
    if (!V.isNumber(dir)) throw err(15974, `Illegal key in $sort spec: ${path}: ${V.show(dir)}`);
    const d = V.toNumber(dir);
    if (d !== 1 && d !== -1) throw err(15975, '$sort key ordering must be 1 (for ascending) or -1 (for descending)');
    keys.push({ parts: path.split('.'), dir: d });
  }
  const keyOf = (doc, k) => {
    let vals = Q.leaves(doc, k.parts).flatMap((v) => (Array.isArray(v) ? (v.length ? v : [MISSING]) : [v]));
    let best = MISSING;
    let first = true;
    for (const v of vals) {
      const x = v === MISSING ? null : v;
      if (first) { best = x; first = false; continue; }
      const c = V.compare(x, best);
      if ((k.dir === 1 && c < 0) || (k.dir === -1 && c > 0)) best = x;
    }
    return best === MISSING ? null : best;
  };
  return (docs) => {
    const rows = docs.map((d, i) => ({ d, i, ks: keys.map((k) => keyOf(d, k)) }));
    rows.sort((a, b) => {
      for (let j = 0; j < keys.length; j++) {
        const c = V.compare(a.ks[j], b.ks[j]);
        if (c) return c * keys[j].dir;
      }
      return a.i - b.i;
    });
    return rows.map((r) => r.d);
  };
}

// ---- $group accumulators -----------------------------------------------------------------------

const ACCUMULATORS = {
  $sum: () => {
    let acc = new B.Int32(0);
    return { add: (v) => { if (V.isNumber(v)) acc = V.arith(acc, v, '+') || new B.Double(V.toNumber(acc) + V.toNumber(v)); }, get: () => acc };
  },
  $count: () => { let n = new B.Int32(0); return { add: () => { n = V.arith(n, new B.Int32(1), '+'); }, get: () => n, noArg: true }; },
  $avg: () => {
    let s = 0, n = 0;
    return { add: (v) => { if (V.isNumber(v)) { s += V.toNumber(v); n++; } }, get: () => (n ? new B.Double(s / n) : null) };
  },
  $first: () => { let set = false, val = null; return { add: (v) => { if (!set) { set = true; val = v === MISSING ? null : v; } }, get: () => val }; },
  $last: () => { let val = null; return { add: (v) => { val = v === MISSING ? null : v; }, get: () => val }; },
  $min: () => { let val = MISSING; return { add: (v) => { if (!nullish(v) && (val === MISSING || V.compare(v, val) < 0)) val = v; }, get: () => (val === MISSING ? null : val) }; },
  $max: () => { let val = MISSING; return { add: (v) => { if (!nullish(v) && (val === MISSING || V.compare(v, val) > 0)) val = v; }, get: () => (val === MISSING ? null : val) }; },
  $push: () => { const list = []; return { add: (v) => { if (v !== MISSING) list.push(v); }, get: () => list }; },
  $addToSet: () => {
    const seen = new Map();
    return { add: (v) => { if (v !== MISSING && !seen.has(V.canon(v))) seen.set(V.canon(v), v); }, get: () => [...seen.values()] };
  },
};

// ---- stages ------------------------------------------------------------------------------------

function requireDoc(name, v) {
  if (!(v instanceof Map)) throw err(15955, `${name} spec must be an object`);
  return v;
}

function positiveInt(v, code, msg) {
  if (!V.isNumber(v) || !Number.isInteger(V.toNumber(v))) throw err(code, msg);
  return V.toNumber(v);
}

function setPath(doc, parts, value) {
  let cur = doc;
  for (let i = 0; i < parts.length - 1; i++) {
    let next = cur.get(parts[i]);
    if (!(next instanceof Map)) { next = new Map(); cur.set(parts[i], next); }
    cur = next;
  }
  cur.set(parts[parts.length - 1], value);
}

function copyWithPath(doc, parts, value) {
  const out = new Map(doc);
  let cur = out;
  for (let i = 0; i < parts.length - 1; i++) {
    const next = cur.get(parts[i]);
    const copy = next instanceof Map ? new Map(next) : new Map();
    cur.set(parts[i], copy);
    cur = copy;
  }
  cur.set(parts[parts.length - 1], value);
  return out;
}

function fieldPath(name, v) {
  if (typeof v !== 'string' || !v.startsWith('$') || v.startsWith('$$')) throw err(28808, `${name} path must be a field path with a '$' prefix`);
  return v.slice(1).split('.');
}

// Compiles a pipeline into a function from input documents to output documents. `resolve(name)`
// gives the documents of another collection of the same database (for $graphLookup).
function compilePipeline(pipeline, resolve) {
  if (!Array.isArray(pipeline)) throw err(14, "'pipeline' option must be specified as an array");
  const stages = pipeline.map((stage) => {
    if (!(stage instanceof Map) || stage.size !== 1) throw err(40323, 'A pipeline stage spec object must contain exactly one field.');
    const [[name, spec]] = stage;
    switch (name) {
      case '$match': {
        const f = Q.compileFilter(requireDoc('$match', spec));
        return (docs) => docs.filter(f);
      }
      case '$project': {
        const p = compileProjection(requireDoc('$project', spec), { stage: true });
        if (spec.size === 0) throw err(51272, 'Invalid $project :: caused by :: projection spec must have at least one field');
        return (docs) => docs.map(p);
      }
      case '$unset': {
        const list = Array.isArray(spec) ? spec : [spec];
        if (!list.length || !list.every((s) => typeof s === 'string')) throw err(31002, '$unset spec must be a string or an array containing only strings');
        const p = compileProjection(new Map(list.map((s) => [s, new B.Int32(0)])), { stage: true });
        return (docs) => docs.map(p);
      }
      case '$addFields': case '$set': {
        requireDoc(name, spec);
        for (const e of spec.values()) checkExpr(e);
        return (docs) => docs.map((d) => {
          let out = d;
          for (const [path, e] of spec) {
            const v = evalExpr(e, d);
            if (v !== MISSING) out = copyWithPath(out, path.split('.'), v);
          }
          return out;
        });
      }
      case '$replaceRoot': case '$replaceWith': {
        let expr = spec;
        if (name === '$replaceRoot') {
          requireDoc(name, spec);
          for (const k of spec.keys()) if (k !== 'newRoot') throw err(40415, `BSON field '$replaceRoot.${k}' is an unknown field.`);
          if (!spec.has('newRoot')) throw err(40414, "BSON field '$replaceRoot.newRoot' is missing but a required field");
          expr = spec.get('newRoot');
        }
        checkExpr(expr);
        return (docs) => docs.map((d) => {
          const v = evalExpr(expr, d);
          if (!(v instanceof Map)) throw err(40228, `'replacement document' must evaluate to an object, but resulting value was: ${V.show(v === MISSING ? undefined : v)}. Type of resulting value: '${V.typeName(v)}'. Input document: ${V.show(d)}`);
          return v;
        });
      }
      case '$limit': {
        const n = positiveInt(spec, 15957, 'the limit must be specified as a number');
        if (n <= 0) throw err(15958, 'the limit must be positive');
        return (docs) => docs.slice(0, n);
      }
      case '$skip': {
        const n = positiveInt(spec, 15972, 'Argument to $skip must be a number');
        if (n < 0) throw err(15956, 'Argument to $skip cannot be negative');
        return (docs) => docs.slice(n);
      }
      case '$count': {
        if (typeof spec !== 'string' || !spec) throw err(40156, 'the count field must be a non-empty string');
        if (spec.startsWith('$')) throw err(40158, "the count field cannot be a $-prefixed path");
        if (spec.includes('.')) throw err(40160, "the count field cannot contain '.'");
        return (docs) => (docs.length ? [new Map([[spec, new B.Int32(docs.length)]])] : []);
      }
      case '$sort': {
        const s = compileSort(requireDoc('$sort', spec), 15973);
        return (docs) => s(docs);
      }
      case '$unwind': {
        let path, indexField = null, preserve = false;
        if (typeof spec === 'string') path = fieldPath('$unwind', spec);
        else if (spec instanceof Map) {
          for (const [k, v] of spec) {
            if (k === 'path') path = fieldPath('$unwind', v);
            else if (k === 'includeArrayIndex') {
              if (typeof v !== 'string' || !v || v.startsWith('$')) throw err(28822, 'includeArrayIndex option to $unwind stage should not be prefixed with a \'$\'');
              indexField = v;
            } else if (k === 'preserveNullAndEmptyArrays') {
              if (typeof v !== 'boolean') throw err(28809, 'expected a boolean for the preserveNullAndEmptyArrays option to $unwind stage');
              preserve = v;
            } else throw err(28811, `unrecognized option to $unwind stage: ${k}`);
          }
          if (!path) throw err(28812, 'no path specified to $unwind stage');
        } else throw err(15981, 'expected either a string or an object as spec for $unwind stage');
        return (docs) => {
          const out = [];
          for (const d of docs) {
            const v = Q.getPath(d, path);
            if (Array.isArray(v) && v.length) {
              v.forEach((e, i) => {
                let r = copyWithPath(d, path, e);
                if (indexField) r = copyWithPath(r, indexField.split('.'), B.Long.fromNumber(i));
                out.push(r);
              });
            } else if (Array.isArray(v) || nullish(v)) {
              if (preserve) {
                let r = d;
                if (Array.isArray(v)) { r = V.clone(d); removePath(r, path); }
                if (indexField) r = copyWithPath(r, indexField.split('.'), null);
                out.push(r);
              }
            } else {
              let r = d;
              if (indexField) r = copyWithPath(r, indexField.split('.'), null);
              out.push(r);
            }
          }
          return out;
        };
      }
      case '$group': {
        requireDoc('$group', spec);
        if (!spec.has('_id')) throw err(15955, "a group spec must include an _id");
        const idExpr = spec.get('_id');
        checkExpr(idExpr);
        const accs = [];
        for (const [field, a] of spec) {
          if (field === '_id') continue;
          if (field.includes('.')) throw err(40235, `The field name '${field}' cannot contain '.'`);
          if (!(a instanceof Map) || a.size !== 1) throw err(40234, `The field '${field}' must be an accumulator object`);
          const [[op, arg]] = a;
          if (!ACCUMULATORS[op]) throw err(15952, `unknown group operator '${op}'`);
          if (op === '$count' && !(arg instanceof Map && arg.size === 0)) throw err(4822819, '$count takes no arguments, i.e. $count:{}');
          checkExpr(arg);
          accs.push({ field, op, arg });
        }
        return (docs) => {
          const groups = new Map();
          for (const d of docs) {
            let id = evalExpr(idExpr, d);
            if (id === MISSING) id = null;
            const key = V.canon(id);
            let g = groups.get(key);
            if (!g) { g = { id, states: accs.map((a) => ACCUMULATORS[a.op]()) }; groups.set(key, g); }
            accs.forEach((a, i) => g.states[i].add(g.states[i].noArg ? null : evalExpr(a.arg, d)));
          }
          return [...groups.values()].map((g) => {
            const out = new Map([['_id', g.id]]);
            accs.forEach((a, i) => out.set(a.field, g.states[i].get()));
            return out;
          });
        };
      }
      case '$graphLookup': return compileGraphLookup(requireDoc('$graphLookup', spec), resolve);
      default:
        throw err(40324, `Unrecognized pipeline stage name: '${name}'`);
    }
  });
  return (docs) => stages.reduce((acc, st) => st(acc), docs);
}

function removePath(doc, parts) {
  let cur = doc;
  for (let i = 0; i < parts.length - 1; i++) {
    cur = cur.get(parts[i]);
    if (!(cur instanceof Map)) return;
  }
  cur.delete(parts[parts.length - 1]);
}

function compileGraphLookup(spec, resolve) {
  const o = {};
  for (const [k, v] of spec) {
    switch (k) {
      case 'from':
        if (typeof v !== 'string') throw err(40103, `from must be a string, but is type ${V.typeName(v)}`);
        o.from = v; break;
      case 'startWith': o.startWith = v; break;
      case 'connectFromField': case 'connectToField': case 'as': case 'depthField':
        if (typeof v !== 'string') throw err(40103, `expected string as argument for ${k}, found: ${V.typeName(v)}`);
        if (v.startsWith('$')) throw err(16410, `FieldPath field names may not start with '$'.`);
        o[k] = v; break;
      case 'maxDepth': {
        if (!V.isNumber(v)) throw err(40100, `maxDepth must be numeric, found type: ${V.typeName(v)}`);
        const n = V.toNumber(v);
        if (n < 0) throw err(40101, `maxDepth requires a nonnegative argument, found: ${n}`);
        if (!Number.isInteger(n)) throw err(40102, `maxDepth could not be represented as a long long: ${n}`);
        o.maxDepth = n; break;
      }
      case 'restrictSearchWithMatch':
        if (!(v instanceof Map)) throw err(40185, 'restrictSearchWithMatch must be an object');
        o.restrict = Q.compileFilter(v); break;
      default: throw err(40104, `Unknown argument to $graphLookup: ${k}`);
    }
  }
  for (const k of ['from', 'startWith', 'connectFromField', 'connectToField', 'as']) {
    if (o[k] === undefined) throw err(40105, `${k} was not specified`);
  }
  checkExpr(o.startWith);
  const toParts = o.connectToField.split('.');
  const fromParts = o.connectFromField.split('.');
  const asParts = o.as.split('.');
  return (docs) => {
    const pool = resolve(o.from).filter((d) => !o.restrict || o.restrict(d));
    return docs.map((d) => {
      const visited = new Map();
      let frontier = [];
      const pushVals = (v) => {
        if (v === MISSING) return;
        if (Array.isArray(v)) for (const e of v) frontier.push(e); else frontier.push(v);
      };
      pushVals(evalExpr(o.startWith, d));
      for (let depth = 0; frontier.length && (o.maxDepth === undefined || depth <= o.maxDepth); depth++) {
        const wanted = new Set(frontier.map(V.canon));
        frontier = [];
        for (const c of pool) {
          const hit = Q.leaves(c, toParts).some((v) => wanted.has(V.canon(v)) ||
            (Array.isArray(v) && v.some((e) => wanted.has(V.canon(e)))));
          if (!hit) continue;
          const id = V.canon(c.get('_id'));
          if (visited.has(id)) continue;
          const found = o.depthField ? copyWithPath(c, o.depthField.split('.'), B.Long.fromNumber(depth)) : c;
          visited.set(id, found);
          pushVals(Q.getPath(c, fromParts));
        }
      }
      return copyWithPath(d, asParts, [...visited.values()]);
    });
  };
}

module.exports = { compilePipeline, compileProjection, compileSort, evalExpr, setPath };
