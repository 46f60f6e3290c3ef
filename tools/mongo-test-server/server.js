#!/usr/bin/env node
'use strict';
// In-memory MongoDB-wire-compatible server for tests and local runs.
// Usage: node server.js --port N [--host 127.0.0.1] [--replset rs0] [--auth user:password] [--log-level debug]
// Signals: SIGUSR1 takes it down (stops listening, drops every connection, keeps the data),
// SIGURG hangs it (accepts connections, answers nothing), SIGUSR2 brings it back on the same port.
const net = require('net');
const B = require('bson');
const { decodeDocument, encode } = require('./lib/bsonio');
const { run, state, reap } = require('./lib/commands');
const { MongoError } = require('./lib/errors');
const { CloseConnection } = require('./lib/failpoint');
const AUTH = require('./lib/auth');

const OP_REPLY = 1, OP_QUERY = 2004, OP_MSG = 2013, OP_COMPRESSED = 2012;
const MAX_MESSAGE = 48000000;

function parseArgs(argv) {
  const o = { port: 27017, host: '127.0.0.1', replSet: null, logLevel: process.env.MONGO_TEST_SERVER_LOG_LEVEL || 'info' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`missing value for ${a}`);
      return argv[++i];
    };
    if (a === '--port') o.port = Number(next());
    else if (a === '--host') o.host = next();
    else if (a === '--replset' || a === '--replSet') o.replSet = next();
    else if (a === '--log-level') o.logLevel = next();
    else if (a === '--auth') o.auth = next();
    else if (a === '--debug') o.logLevel = 'debug';
    else if (a === '--help' || a === '-h') usage();
    else usage(`unknown argument ${a}`);
  }
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) usage('--port needs a number from 0 to 65535');
  if (!['debug', 'info'].includes(o.logLevel)) usage('--log-level is debug or info');
  if (o.auth !== undefined) {
    try { AUTH.configure(o.auth); } catch (e) { usage(e.message); }
  }
  return o;
}

function usage(problem) {
  const text = 'usage: node server.js --port N [--host 127.0.0.1] [--replset NAME] [--auth USER:PASSWORD] [--log-level debug|info]';
  if (problem) { process.stderr.write(`mongo-test-server: ${problem}\n${text}\n`); process.exit(2); }
  process.stdout.write(text + '\n');
  process.exit(0);
}

const opts = parseArgs(process.argv.slice(2));
const debug = opts.logLevel === 'debug';
const log = (msg) => process.stderr.write(`${new Date().toISOString()} mongo-test-server ${msg}\n`);

function header(len, requestId, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(len, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

let nextRequestId = 1;

function opMsgReply(responseTo, reply) {
  const body = encode(reply);
  const len = 16 + 4 + 1 + body.length;
  const flags = Buffer.alloc(5);
  return Buffer.concat([header(len, nextRequestId++, responseTo, OP_MSG), flags, body]);
}

function opReply(responseTo, reply) {
  const body = encode(reply);
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(0, 0);
  fixed.writeBigInt64LE(0n, 4);
  fixed.writeInt32LE(0, 12);
  fixed.writeInt32LE(1, 16);
  return Buffer.concat([header(16 + 20 + body.length, nextRequestId++, responseTo, OP_REPLY), fixed, body]);
}

function errorReply(e) {
  if (e instanceof MongoError) {
    const r = { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
    if (e.labels.length) r.errorLabels = e.labels;
    if (e.extra.keyPattern) { r.keyPattern = e.extra.keyPattern; r.keyValue = e.extra.keyValue; }
    return r;
  }
  log(`internal error: ${e && e.stack ? e.stack : e}`);
  return { ok: 0, errmsg: `internal error: ${e && e.message}`, code: 1, codeName: 'InternalError' };
}

function summary(body) {
  try {
    const parts = [];
    for (const [k, v] of body) {
      if (k === 'lsid' || k === '$clusterTime' || k === 'client') continue;
      if (k === 'payload' || k === 'speculativeAuthenticate') { parts.push(`${k}: (hidden)`); continue; }
      if (Array.isArray(v) && v.length > 3) { parts.push(`${k}: [${v.length} items]`); continue; }
      let s = B.EJSON.stringify(v, { relaxed: false });
      if (s.length > 300) s = s.slice(0, 300) + '...';
      parts.push(`${k}: ${s}`);
    }
    return `{ ${parts.join(', ')} }`;
  } catch { return '{...}'; }
}

function parseOpMsg(buf) {
  const flags = buf.readUInt32LE(16);
  // Only checksumPresent, moreToCome and exhaustAllowed are known; other required bits are refused.
  if (flags & 0xfffc) throw new Error(`unsupported OP_MSG flag bits 0x${flags.toString(16)}`);
  const end = buf.length - (flags & 1 ? 4 : 0);
  let pos = 20;
  let body = null;
  const seqs = [];
  while (pos < end) {
    const kind = buf[pos++];
    if (kind === 0) {
      const size = buf.readInt32LE(pos);
      body = decodeDocument(buf, pos);
      pos += size;
    } else if (kind === 1) {
      const size = buf.readInt32LE(pos);
      const stop = pos + size;
      const zero = buf.indexOf(0, pos + 4);
      const id = buf.toString('utf8', pos + 4, zero);
      let p = zero + 1;
      const docs = [];
      while (p < stop) {
        const s = buf.readInt32LE(p);
        docs.push(decodeDocument(buf, p));
        p += s;
      }
      seqs.push([id, docs]);
      pos = stop;
    } else throw new Error(`unknown OP_MSG section kind ${kind}`);
  }
  if (!body) throw new Error('OP_MSG without a body section');
  for (const [id, docs] of seqs) {
    if (body.has(id)) throw Object.assign(new MongoError(40413, `Duplicate field '${id}' in the command body and a document sequence`));
    body.set(id, docs);
  }
  return { body, moreToCome: (flags & 2) !== 0 };
}

function parseOpQuery(buf) {
  let pos = 20;
  const zero = buf.indexOf(0, pos);
  const ns = buf.toString('utf8', pos, zero);
  pos = zero + 1 + 8;
  let query = decodeDocument(buf, pos);
  // The legacy wrapped form {$query: {...}, $readPreference: {...}}.
  const first = query.keys().next().value;
  if ((first === '$query' || first === 'query') && query.get(first) instanceof Map) query = query.get(first);
  const dot = ns.indexOf('.');
  return { db: ns.slice(0, dot), coll: ns.slice(dot + 1), query };
}

async function handle(buf, ctx) {
  const requestId = buf.readInt32LE(4);
  const opCode = buf.readInt32LE(12);
  const started = process.hrtime.bigint();
  let reply, body, out;
  if (opCode === OP_MSG) {
    let moreToCome = false;
    try {
      ({ body, moreToCome } = parseOpMsg(buf));
      reply = await run(body, ctx);
    } catch (e) {
      if (e instanceof CloseConnection || (!(e instanceof MongoError) && !body)) throw e;
      reply = errorReply(e);
    }
    out = moreToCome ? null : opMsgReply(requestId, reply);
  } else if (opCode === OP_QUERY) {
    const q = parseOpQuery(buf);
    body = q.query;
    const name = body.keys().next().value;
    try {
      if (q.coll !== '$cmd') throw new MongoError(352, 'OP_QUERY is no longer supported. The client driver may require an upgrade.');
      if (!['isMaster', 'ismaster', 'hello'].includes(name)) {
        throw new MongoError(352, `Unsupported OP_QUERY command: ${name}. The client driver may require an upgrade.`);
      }
      body = new Map([...body, ['$db', q.db]]);
      reply = await run(body, ctx);
    } catch (e) {
      if (e instanceof CloseConnection) throw e;
      reply = errorReply(e);
    }
    out = opReply(requestId, reply);
  } else if (opCode === OP_COMPRESSED) {
    throw new Error('compressed messages were not negotiated');
  } else {
    throw new Error(`unsupported opCode ${opCode}`);
  }
  if (debug) {
    const us = Number(process.hrtime.bigint() - started) / 1000;
    const ok = reply && reply.ok === 1 ? 'ok' : `error ${reply && reply.code} ${reply && reply.errmsg}`;
    log(`conn${ctx.connectionId} ${body ? body.get('$db') : '?'} ${summary(body || new Map())} -> ${ok} (${us.toFixed(0)} µs)`);
  }
  return out;
}

const sockets = new Set();

// Set while the server is hung or down: nothing is run or answered until it is up again.
let frozen = null;
const thawed = async () => { while (frozen) await frozen.promise; };

const server = net.createServer((sock) => {
  sockets.add(sock);
  sock.setNoDelay(true);
  // conn: what the connection carries from one command to the next (client name, login).
  const ctx = { connectionId: state.nextConnectionId++, conn: { appName: null, user: null, sasl: null } };
  if (debug) log(`conn${ctx.connectionId} connected from ${sock.remoteAddress}:${sock.remotePort}`);
  let pending = Buffer.alloc(0);
  let chain = Promise.resolve();
  sock.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 4) {
      const len = pending.readInt32LE(0);
      if (len < 16 || len > MAX_MESSAGE) { log(`conn${ctx.connectionId} bad message length ${len}`); sock.destroy(); return; }
      if (pending.length < len) break;
      const msg = pending.subarray(0, len);
      pending = pending.subarray(len);
      chain = chain.then(async () => {
        await thawed();
        if (sock.destroyed) return;
        try {
          const out = await handle(msg, ctx);
          await thawed();
          if (out && !sock.destroyed) sock.write(out);
        } catch (e) {
          if (debug || !(e instanceof CloseConnection)) log(`conn${ctx.connectionId} closing: ${e.message}`);
          sock.destroy();
        }
      });
    }
  });
  sock.on('error', () => {});
  sock.on('close', () => {
    sockets.delete(sock);
    if (debug) log(`conn${ctx.connectionId} closed`);
  });
});

const ready = () => process.stdout.write(`mongo-test-server ready on ${opts.host}:${state.config.port}` +
  (opts.replSet ? ` replSet ${opts.replSet}` : '') + '\n');

server.on('error', (e) => { log(`cannot listen: ${e.message}`); process.exit(1); });
server.listen(opts.port, opts.host, () => {
  state.config = { host: opts.host, port: server.address().port, replSet: opts.replSet };
  ready();
});

// Outage drills for tests: 'down', 'hung' or 'up' again, on the same port and with the data kept.
// Each change is done when its line is on standard output.
let changes = Promise.resolve();
let keepAlive = null; // while down, nothing else keeps the process running
function change(next) {
  changes = changes.then(async () => {
    if (next !== 'up' && !frozen) {
      let resolve;
      frozen = { promise: new Promise((r) => { resolve = r; }), resolve };
    }
    if (next === 'down') {
      keepAlive = keepAlive || setInterval(() => {}, 60 * 60 * 1000);
      const closed = server.listening ? new Promise((r) => server.close(() => r())) : null;
      for (const s of sockets) s.destroy();
      await closed;
    } else if (!server.listening) {
      await new Promise((r) => server.listen(state.config.port, opts.host, r));
      clearInterval(keepAlive);
      keepAlive = null;
    }
    if (next === 'up' && frozen) { frozen.resolve(); frozen = null; }
    if (debug) log(`now ${next}`);
    if (next === 'up') ready(); else process.stdout.write(`mongo-test-server ${next}\n`);
  });
}
process.on('SIGUSR1', () => change('down'));
process.on('SIGURG', () => change('hung'));
process.on('SIGUSR2', () => change('up'));

const reaper = setInterval(reap, 1000);
reaper.unref();

function shutdown(sig) {
  if (debug) log(`received ${sig}, shutting down`);
  clearInterval(reaper);
  server.close(() => process.exit(0));
  for (const s of sockets) s.destroy();
  setTimeout(() => process.exit(0), 1000).unref();
}
process.on('SIGINT', () => shutdown('SIGINT'));
process.on('SIGTERM', () => shutdown('SIGTERM'));
