'use strict';
// SCRAM-SHA-256 authentication (RFC 5802 / RFC 7677 as MongoDB speaks it) for the one user given
// with --auth, defined in the admin database. The conversation lives on the connection: saslStart
// (or the speculativeAuthenticate of the handshake) and then saslContinue.
const crypto = require('crypto');
const B = require('bson');
const V = require('./values');
const { err } = require('./errors');

const MECHANISM = 'SCRAM-SHA-256';
const ITERATIONS = 15000;
const USER_DB = 'admin';

// Commands a connection may run before it has authenticated.
const OPEN = new Set(['hello', 'isMaster', 'ismaster', 'saslStart', 'saslContinue', 'ping', 'buildInfo', 'buildinfo',
  'endSessions']);

let user = null; // {name, salt, storedKey, serverKey}

const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();

// From the --auth "user:password" value; the credentials are kept as mongod stores them.
function configure(spec) {
  const colon = spec.indexOf(':');
  const name = spec.slice(0, colon);
  const password = spec.slice(colon + 1);
  // Printable ASCII, where SASLprep changes nothing.
  if (colon <= 0 || !password || !/^[\x21-\x7e]+$/.test(name + password)) {
    throw new Error('--auth takes user:password, both printable ASCII without spaces');
  }
  const salt = crypto.randomBytes(28);
  const salted = crypto.pbkdf2Sync(password, salt, ITERATIONS, 32, 'sha256');
  user = { name, salt, storedKey: sha256(hmac(salted, 'Client Key')), serverKey: hmac(salted, 'Server Key') };
}

const enabled = () => user !== null;

function requireAuth(name, conn) {
  if (user && !conn.user && !OPEN.has(name)) throw err(13, `command ${name} requires authentication`);
}

const failed = () => err(18, 'Authentication failed.');
const payloadOf = (v) => {
  if (!(v instanceof B.Binary)) throw err(14, "BSON field 'payload' is missing or is not binary data");
  return Buffer.from(v.value()).toString('utf8');
};
const unescapeName = (s) => s.replace(/=2C/g, ',').replace(/=3D/g, '=');

// The first step: checks the user and the client-first message, answers server-first.
function start(db, mechanism, payload, conn) {
  conn.sasl = null;
  if (mechanism !== MECHANISM && mechanism !== 'SCRAM-SHA-1') {
    throw err(334, `Received authentication for mechanism ${mechanism} which is not enabled`);
  }
  const text = payloadOf(payload);
  const m = /^n,,(n=([^,]*),r=([^,]+))$/.exec(text);
  if (!m) throw err(17, 'SCRAM: malformed client-first message (channel binding, authzid and extensions are not supported)');
  const name = unescapeName(m[2]);
  if (!user || db !== USER_DB || name !== user.name) throw failed();
  if (mechanism !== MECHANISM) {
    throw err(334, `Unable to use ${mechanism} based authentication for user without any ${mechanism} credentials registered`);
  }
  const nonce = m[3] + crypto.randomBytes(24).toString('base64');
  const serverFirst = `r=${nonce},s=${user.salt.toString('base64')},i=${ITERATIONS}`;
  conn.sasl = { step: 1, nonce, authPrefix: `${m[1]},${serverFirst}` };
  return { conversationId: 1, done: false, payload: new B.Binary(Buffer.from(serverFirst)) };
}

// The second step checks the client's proof and answers the server's signature; a third, empty
// step ends the conversation for clients that do not skip it.
function next(conversationId, payload, conn) {
  const s = conn.sasl;
  if (!s || conversationId !== 1) throw err(17, 'No SASL session state found');
  if (s.step === 2) {
    conn.sasl = null;
    return { conversationId: 1, done: true, payload: new B.Binary(Buffer.alloc(0)) };
  }
  conn.sasl = null;
  const text = payloadOf(payload);
  const m = /^(c=biws,r=([^,]+)),p=([A-Za-z0-9+/=]+)$/.exec(text);
  if (!m || m[2] !== s.nonce) throw failed();
  const authMessage = `${s.authPrefix},${m[1]}`;
  const proof = Buffer.from(m[3], 'base64');
  const signature = hmac(user.storedKey, authMessage);
  if (proof.length !== signature.length) throw failed();
  const clientKey = Buffer.from(proof.map((b, i) => b ^ signature[i]));
  if (!crypto.timingSafeEqual(sha256(clientKey), user.storedKey)) throw failed();
  conn.user = `${USER_DB}.${user.name}`;
  const v = `v=${hmac(user.serverKey, authMessage).toString('base64')}`;
  if (s.skipEmptyExchange) return { conversationId: 1, done: true, payload: new B.Binary(Buffer.from(v)) };
  conn.sasl = { step: 2 };
  return { conversationId: 1, done: false, payload: new B.Binary(Buffer.from(v)) };
}

const skipsEmptyExchange = (options) => options instanceof Map && options.get('skipEmptyExchange') === true;

function saslStart(body, conn) {
  const r = start(body.get('$db'), body.get('mechanism'), body.get('payload'), conn);
  conn.sasl.skipEmptyExchange = skipsEmptyExchange(body.get('options'));
  return { ...r, ok: 1 };
}

function saslContinue(body, conn) {
  const id = body.get('conversationId');
  return { ...next(V.isNumber(id) ? V.toNumber(id) : id, body.get('payload'), conn), ok: 1 };
}

// What the handshake adds: the mechanisms of the user it names, and the first step of a
// speculative authentication (left out when that step fails; the client then starts over).
function helloFields(body, conn, reply) {
  const mechs = body.get('saslSupportedMechs');
  if (typeof mechs === 'string' && user && mechs === `${USER_DB}.${user.name}`) reply.saslSupportedMechs = [MECHANISM];
  const spec = body.get('speculativeAuthenticate');
  if (spec instanceof Map && spec.has('saslStart')) {
    try {
      reply.speculativeAuthenticate = start(spec.get('db'), spec.get('mechanism'), spec.get('payload'), conn);
      conn.sasl.skipEmptyExchange = skipsEmptyExchange(spec.get('options'));
    } catch {
      conn.sasl = null;
    }
  }
}

module.exports = { configure, enabled, requireAuth, saslStart, saslContinue, helloFields };
