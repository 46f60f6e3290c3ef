// Bursts of calls whose deadlines pass while MongoDB hangs, from one
// @grpc/grpc-js channel that also carries a device's tunnel outbox stream:
// every call ends on its own (its deadline, or no slot for it), never with the
// connection, and the outbox stream lives on and still delivers. The client
// resets each call at its deadline, which it counts from before the server
// read the call's headers: those resets are the deadlines', not a flood.
// FENDAL_BURST_CALLS sets the calls of a burst.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { startServer, PROTO_DIR } = require('./server');

const MONGO_SERVER = path.join(__dirname, '..', '..', '..', 'tools', 'mongo-test-server', 'server.js');
const CALLS = Number(process.env.FENDAL_BURST_CALLS || 10000);
const RUNS = 2;

const packageDefinition = protoLoader.loadSync(path.join(PROTO_DIR, 'fendal/store/v1/store_service.proto'), {
  includeDirs: [PROTO_DIR],
  keepCase: true,
});
const { Store } = grpc.loadPackageDefinition(packageDefinition).fendal.store.v1;

// A MongoDB test server of the test's own, which it hangs (it accepts and
// answers nothing).
function startMongo() {
  const proc = spawn(process.execPath, [MONGO_SERVER, '--port', '0', '--host', '127.0.0.1', '--replset', 'rs0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  const waiters = [];
  proc.stdout.on('data', (chunk) => {
    out += chunk.toString();
    for (const w of waiters.slice()) w();
  });
  const waitFor = (re) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`mongo-test-server: no ${re} in:\n${out}`)), 30000);
      const check = () => {
        const m = re.exec(out);
        if (!m) return;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        resolve(m);
      };
      waiters.push(check);
      check();
    });
  return waitFor(/ready on [^:]+:(\d+)/).then((m) => ({
    url: `mongodb://127.0.0.1:${m[1]}/fendal?replicaSet=rs0`,
    hang: () => {
      proc.kill('SIGURG');
      return waitFor(/mongo-test-server hung/);
    },
    stop: () => proc.kill('SIGKILL'),
  }));
}

const unary = (store, method, request, ms) =>
  new Promise((resolve) =>
    store[method](request, { deadline: Date.now() + ms }, (err) => resolve(err ? { code: err.code, details: err.details } : { code: 0 })),
  );

test('deadline bursts over a hung MongoDB keep their connection', { skip: !process.env.FENDAL_TEST_REDIS_URL && 'no Redis' }, async (t) => {
  const mongo = await startMongo();
  t.after(() => mongo.stop());
  const server = await startServer({ env: { MONGO_URL: mongo.url, REDIS_URL: process.env.FENDAL_TEST_REDIS_URL } });
  t.after(() => server.stop());
  const store = new Store(server.address, grpc.credentials.createInsecure());
  t.after(() => store.close());
  assert.equal((await unary(store, 'FindDevice', { id: '000000000000000000000000' }, 10000)).code, grpc.status.NOT_FOUND);

  const device = `burst-${process.pid}`;
  const outbox = store.StreamDeviceTunnelOutbox({ device_id: device });
  const received = [];
  let outboxEnd = null;
  outbox.on('data', (m) => received.push(m.message_json.toString()));
  outbox.on('error', (e) => { outboxEnd = `${e.code} ${e.details}`; });
  outbox.on('status', (s) => { if (outboxEnd === null) outboxEnd = `${s.code} ${s.details}`; });
  // Delivered once the stream has subscribed.
  const delivered = async (text) => {
    for (let i = 0; i < 100 && !received.includes(text); ++i) {
      await unary(store, 'DeviceTunnelEnqueueToDeviceOutbox', { device_id: device, message_json: Buffer.from(text) }, 5000);
      await new Promise((r) => setTimeout(r, 50));
    }
    return received.includes(text);
  };
  assert.ok(await delivered('before'), `outbox: ${outboxEnd}`);

  await mongo.hang();
  for (const seconds of [1, 2, 3]) {
    for (let run = 0; run < RUNS; ++run) {
      const started = Date.now();
      const results = await Promise.all(
        Array.from({ length: CALLS }, () => unary(store, 'FindDevice', { id: '000000000000000000000000' }, seconds * 1000)),
      );
      const outcomes = {};
      for (const r of results) {
        // grpc-js tells a deadline's times in its text.
        const key = r.code === grpc.status.DEADLINE_EXCEEDED ? `${r.code}` : `${r.code} ${r.details}`;
        outcomes[key] = (outcomes[key] || 0) + 1;
      }
      const what = `${CALLS} calls of ${seconds} s, run ${run + 1}, ${Date.now() - started} ms: ${JSON.stringify(outcomes)}`;
      t.diagnostic(what);
      // Its deadline, or (as long as a call waits only so long for a slot)
      // the refusal of a call that found none.
      for (const key of Object.keys(outcomes))
        assert.ok(
          key === `${grpc.status.DEADLINE_EXCEEDED}` ||
            key === `${grpc.status.RESOURCE_EXHAUSTED} Too many calls in progress; try again later`,
          what,
        );
      assert.equal(outboxEnd, null, what);
    }
  }
  assert.ok(await delivered('after'), `outbox: ${outboxEnd}`);
  assert.ok(!server.lines.some((l) => l.includes('Refusing new streams')), server.lines.join('\n'));
  outbox.cancel();
});
