'use strict';
// The "failCommand" fail point, as mongod has it, for tests of failure paths. mongod has one such
// fail point; here each client application name (data.appName) has its own, and the one set
// without an appName applies to every client, so that tests running side by side against one
// server do not replace each other's.
const B = require('bson');
const V = require('./values');
const { err } = require('./errors');

// Ends the connection without an answer.
class CloseConnection extends Error {
  constructor() { super("Failing command via 'failCommand' failpoint: closing connection"); }
}

const points = new Map(); // appName ('' for every client) -> {kind, left, data, entered}

const isInt = (v) => V.isNumber(v) && Number.isInteger(V.toNumber(v));

function parseMode(mode) {
  if (mode === 'off' || mode === 'alwaysOn') return { kind: mode, left: 0 };
  if (mode instanceof Map && mode.size === 1) {
    const [k, v] = mode.entries().next().value;
    if (k === 'times' || k === 'skip') {
      if (!isInt(v)) throw err(14, `'${k}' option to 'mode' must be an integer`);
      if (V.toNumber(v) < 0) throw err(2, `'${k}' option to 'mode' must be positive`);
      return { kind: k, left: V.toNumber(v) };
    }
    if (k === 'activationProbability') throw err(2, "mode 'activationProbability' is not supported by the test server");
  }
  throw err(2, "'mode' must be one of 'off', 'alwaysOn', 'times', and 'activationProbability'");
}

const stringList = (v) => Array.isArray(v) && v.every((s) => typeof s === 'string');

function parseData(data) {
  if (!(data instanceof Map)) throw err(14, "'data' must be an object");
  const d = {};
  for (const [k, v] of data) {
    const bad = (what) => { throw err(14, `failCommand data field '${k}' must be ${what}`); };
    switch (k) {
      case 'failCommands': if (!stringList(v)) bad('an array of command names'); d.failCommands = v; break;
      case 'errorCode': if (!isInt(v)) bad('an integer'); d.errorCode = V.toNumber(v); break;
      case 'errorLabels': if (!stringList(v)) bad('an array of strings'); d.errorLabels = v; break;
      case 'closeConnection': if (typeof v !== 'boolean') bad('a boolean'); d.closeConnection = v; break;
      case 'blockConnection': if (typeof v !== 'boolean') bad('a boolean'); d.blockConnection = v; break;
      case 'blockTimeMS': if (!isInt(v) || V.toNumber(v) < 0) bad('a non-negative integer'); d.blockTimeMS = V.toNumber(v); break;
      case 'appName': if (typeof v !== 'string') bad('a string'); d.appName = v; break;
      case 'namespace': if (typeof v !== 'string') bad('a string'); d.namespace = v; break;
      case 'failInternalCommands': if (typeof v !== 'boolean') bad('a boolean'); break; // no internal clients here
      case 'writeConcernError':
        if (!(v instanceof Map) || !isInt(v.get('code')) || typeof v.get('errmsg') !== 'string') bad("an object with 'code' and 'errmsg'");
        d.writeConcernError = v;
        break;
      default: throw err(2, `failCommand data field '${k}' is not supported by the test server`);
    }
  }
  if (!d.failCommands) throw err(2, "failCommand data needs 'failCommands', the names of the commands to fail");
  if (d.blockConnection && d.blockTimeMS === undefined) throw err(2, "failCommand data needs 'blockTimeMS' with 'blockConnection'");
  if (!d.blockConnection) delete d.blockTimeMS;
  if (d.errorCode === undefined && !d.closeConnection && !d.blockConnection && !d.writeConcernError) {
    throw err(2, "failCommand data needs one of 'errorCode', 'closeConnection', 'blockConnection' or 'writeConcernError'");
  }
  return d;
}

// configureFailPoint: sets or clears the fail point of data.appName; gives how often the
// replaced setting fired.
function configure(name, mode, data) {
  if (name !== 'failCommand') throw err(2, `the test server has no fail point named '${name}', only 'failCommand'`);
  if (mode === undefined) throw err(2, "When setting a failpoint, you must supply a 'mode'");
  const m = parseMode(mode);
  // Turning off needs no more data than the appName whose fail point it clears.
  const d = m.kind === 'off' ? { appName: data instanceof Map ? data.get('appName') : undefined } : parseData(data ?? new Map());
  const key = typeof d.appName === 'string' ? d.appName : '';
  const previous = points.get(key);
  if (m.kind === 'off') points.delete(key);
  else points.set(key, { ...m, data: d, entered: 0 });
  return { count: B.Long.fromNumber(previous ? previous.entered : 0), ok: 1 };
}

function applies(p, name, ns) {
  if (!p || p.kind === 'off' || !p.data.failCommands.includes(name)) return false;
  if (p.data.namespace !== undefined && p.data.namespace !== ns) return false;
  if (p.kind === 'skip' && p.left > 0) { p.left--; return false; }
  if (p.kind === 'times') {
    if (p.left <= 0) return false;
    if (--p.left === 0) p.kind = 'off';
  }
  p.entered++;
  return true;
}

// The fail point that fires for this command, counted as fired, or null.
function fire(name, ns, appName) {
  for (const key of appName ? [appName, ''] : ['']) {
    const p = points.get(key);
    if (applies(p, name, ns)) return p.data;
  }
  return null;
}

// What a fired fail point does before the command would run: block (cut short by the command's
// maxTimeMS, as on mongod), then close the connection or fail. Gives the maxTimeMS left.
async function act(data, maxTimeMS) {
  let left = maxTimeMS;
  if (data.blockConnection) {
    const expires = maxTimeMS > 0 && maxTimeMS < data.blockTimeMS;
    await new Promise((resolve) => setTimeout(resolve, expires ? maxTimeMS : data.blockTimeMS));
    if (expires) throw err(50, 'operation exceeded time limit');
    if (maxTimeMS > 0) left = Math.max(1, maxTimeMS - data.blockTimeMS);
  }
  if (data.closeConnection) throw new CloseConnection();
  if (data.errorCode !== undefined) throw err(data.errorCode, "Failing command via 'failCommand' failpoint");
  return left;
}

module.exports = { configure, fire, act, CloseConnection };
