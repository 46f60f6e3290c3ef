// Long-lived streams as a device platform holds them, from outside with
// grpc-js: fendal-api (started here) beside the streams benchmark's
// hand-written server on gRPC's synchronous API (streams_bench --peer), both
// over the same Redis and metrics store.
//
//   1. 150 outbox streams on one channel, and Noop on that channel;
//   2. 10,000 outbox streams on one channel: do they all open and deliver;
//   3. 6,000 outbox and 400 metrics streams (frequency 0.2) over 6 channels,
//      and 2,000 outbox streams on one more: all open (a message enqueued for
//      every device arrives), delivery latency of enqueued messages, metrics
//      replies on their period, Noop on the busy channel, and the server's
//      threads and resident size before and after.
//
//   source scripts/lib/servers.sh; start_test_servers
//   node bench/streams/grpc_js_load.js [fendal-api|peer]
//
// Reads FENDAL_API_BIN and STREAMS_BENCH_BIN (defaults: the build folder),
// FENDAL_TEST_REDIS_URL, FENDAL_TEST_VM_URL and FENDAL_TEST_MONGO_APP_URL.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const { startServer, PROTO_DIR } = require('../../tests/e2e/shell/server');

const e2e = createRequire(path.join(__dirname, '../../tests/e2e/package.json'));
const grpc = e2e('@grpc/grpc-js');
const protoLoader = e2e('@grpc/proto-loader');

const root = path.join(__dirname, '../..');
const API_BIN = process.env.FENDAL_API_BIN || path.join(root, 'build/src/app/fendal-api');
const PEER_BIN = process.env.STREAMS_BENCH_BIN || path.join(root, 'build/bench/streams/streams_bench');
const env = {
  REDIS_URL: process.env.FENDAL_TEST_REDIS_URL,
  ...(process.env.FENDAL_TEST_VM_URL ? { METRICS_STORE_URL: process.env.FENDAL_TEST_VM_URL } : {}),
};
if (!env.REDIS_URL) throw new Error('FENDAL_TEST_REDIS_URL is not set');

const definition = protoLoader.loadSync(path.join(PROTO_DIR, 'fendal/store/v1/store_service.proto'), {
  includeDirs: [PROTO_DIR],
  keepCase: true,
  longs: Number,
});
const { Store } = grpc.loadPackageDefinition(definition).fendal.store.v1;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const procStatus = (pid, field) => {
  const m = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : -1;
};
const percentile = (values, p) => {
  if (values.length === 0) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
// Channels of their own, each a connection of its own.
let channelSeq = 0;
const channel = (address) =>
  new Store(address, grpc.credentials.createInsecure(), {
    'grpc.channel_seq': ++channelSeq,
    'grpc-node.max_session_memory': 1024,
  });

function noop(client) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    client.Noop({}, { deadline: Date.now() + 10000 }, (err) =>
      resolve({ err, ms: Number(process.hrtime.bigint() - t0) / 1e6 }),
    );
  });
}
async function noops(client, n = 10) {
  const ms = [];
  let failed = 0;
  for (let i = 0; i < n; i++) {
    const r = await noop(client);
    if (r.err) failed++;
    else ms.push(r.ms);
  }
  return { p50: percentile(ms, 0.5), max: Math.max(...ms), failed };
}

// An outbox stream whose messages carry the time they were enqueued.
function outbox(client, device, seen) {
  const call = client.StreamDeviceTunnelOutbox({ device_id: device });
  const stream = { call, device, ended: null, got: [] };
  call.on('data', (m) => {
    const text = m.message_json.toString();
    stream.got.push(text);
    seen.latencies.push(Date.now() - Number(text.split(' ')[1]));
  });
  call.on('error', (err) => (stream.ended = err));
  call.on('status', (s) => (stream.ended = stream.ended || s));
  return stream;
}
function metricsStream(client, account, seen) {
  const call = client.StreamAccountMetrics({ account_id: account, frequency: 0.2 });
  const stream = { call, times: [], ended: null };
  call.on('data', () => stream.times.push(Date.now()));
  call.on('error', (err) => (stream.ended = err));
  return stream;
}

// Enqueues one message per device through fendal-api, at most `inFlight` at once.
async function enqueueAll(enqueuer, devices, tag, inFlight = 200) {
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < devices.length) {
      const device = devices[next++];
      await new Promise((resolve) =>
        enqueuer.DeviceTunnelEnqueueToDeviceOutbox(
          { device_id: device, message_json: Buffer.from(`${tag} ${Date.now()}`) },
          { deadline: Date.now() + 10000 },
          (err) => {
            if (err) failed++;
            resolve();
          },
        ),
      );
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  return failed;
}
async function waitFor(check, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until && !check()) await sleep(50);
  return check();
}
const closeAll = (streams) => streams.forEach((s) => s.call.cancel());

async function run(target, server, enqueuer) {
  const { pid, address } = server;
  const line = (...a) => console.log(`[${target}]`, ...a);

  // 1. 150 outbox streams on one channel, then Noop on it.
  {
    const client = channel(address);
    const seen = { latencies: [] };
    const streams = Array.from({ length: 150 }, (_, i) => outbox(client, `js1-${target}-${i}-${Date.now()}`, seen));
    await sleep(1000);
    const n = await noops(client);
    const failed = await enqueueAll(enqueuer, streams.map((s) => s.device), 'one');
    const all = await waitFor(() => streams.every((s) => s.got.length > 0), 5000);
    line(`150 streams on one channel: Noop p50 ${n.p50.toFixed(2)} ms, max ${n.max.toFixed(2)} ms, ${n.failed} failed;`,
      `${streams.filter((s) => s.got.length > 0).length}/150 received their message${all ? '' : ' (not all)'},`,
      `${failed} enqueues failed, ${streams.filter((s) => s.ended).length} ended`);
    closeAll(streams);
    client.close();
    await sleep(1000);
  }

  // 2. 10,000 outbox streams on one channel.
  {
    const client = channel(address);
    const seen = { latencies: [] };
    const t0 = Date.now();
    const streams = Array.from({ length: 10000 }, (_, i) => outbox(client, `js2-${target}-${i}-${t0}`, seen));
    await sleep(3000);
    const n = await noops(client);
    const failed = await enqueueAll(enqueuer, streams.map((s) => s.device), 'two');
    await waitFor(() => streams.every((s) => s.got.length > 0 || s.ended), 20000);
    const got = streams.filter((s) => s.got.length > 0).length;
    line(`10,000 streams on one channel: ${got} received their message, ${streams.filter((s) => s.ended).length} ended`,
      `(${failed} enqueues failed); Noop p50 ${n.p50.toFixed(2)} ms, ${n.failed} failed;`,
      `latency p50 ${percentile(seen.latencies, 0.5)} ms p99 ${percentile(seen.latencies, 0.99)} ms`);
    closeAll(streams);
    client.close();
    await sleep(3000);
  }

  // 3. The platform's load.
  {
    const threads0 = procStatus(pid, 'Threads'), rss0 = procStatus(pid, 'VmRSS');
    const clients = Array.from({ length: 6 }, () => channel(address));
    const busy = channel(address);
    const seen = { latencies: [] };
    const t0 = Date.now();
    const outboxes = [];
    for (let i = 0; i < 6000; i++) outboxes.push(outbox(clients[i % 6], `js3-${target}-${i}-${t0}`, seen));
    const metrics = env.METRICS_STORE_URL
      ? Array.from({ length: 400 }, (_, i) => metricsStream(clients[i % 6], `js3-account-${i % 40}`, seen))
      : [];
    for (let i = 0; i < 2000; i++) outboxes.push(outbox(busy, `js3b-${target}-${i}-${t0}`, seen));
    // Every device gets a message once the streams had a few seconds to open.
    await sleep(3000);
    const failed = await enqueueAll(enqueuer, outboxes.map((s) => s.device), 'probe');
    const all = await waitFor(() => outboxes.every((s) => s.got.length > 0 || s.ended), 20000);
    const openedIn = (Date.now() - t0) / 1000;
    const got = outboxes.filter((s) => s.got.length > 0).length;
    seen.latencies.length = 0;
    // Then a sample, one at a time, for the delivery latency.
    for (let i = 0; i < 300; i++) {
      await enqueueAll(enqueuer, [outboxes[(i * 997) % outboxes.length].device], 'sample', 1);
    }
    await waitFor(() => seen.latencies.length >= 300, 5000);
    const n = await noops(busy);
    await waitFor(() => metrics.every((m) => m.times.length >= 2 || m.ended), 12000);
    const periods = metrics.filter((m) => m.times.length >= 2).map((m) => (m.times[1] - m.times[0]) / 1000);
    const threads1 = procStatus(pid, 'Threads'), rss1 = procStatus(pid, 'VmRSS');
    const mib = (kib) => (kib / 1024).toFixed(0);
    line(`6,000 + 2,000 outbox and ${metrics.length} metrics streams over 7 channels:`,
      `${got}/8000 received the probe (${failed} enqueues failed${all ? '' : ', not all'})`,
      `within ${openedIn.toFixed(1)} s; latency p50 ${percentile(seen.latencies, 0.5)} ms`,
      `p99 ${percentile(seen.latencies, 0.99)} ms (${seen.latencies.length}/300);`,
      `Noop on the busy channel p50 ${n.p50.toFixed(2)} ms max ${n.max.toFixed(2)} ms (${n.failed} failed);`,
      `metrics: ${metrics.filter((m) => m.times.length >= 1).length} with a first reply,`,
      `period p50 ${percentile(periods, 0.5)} s (${periods.length} seen),`,
      `${metrics.filter((m) => m.ended).length} ended;`,
      `threads ${threads0} -> ${threads1} (+${threads1 - threads0}),`,
      `resident ${mib(rss0)} -> ${mib(rss1)} MiB (+${mib(rss1 - rss0)})`);
    closeAll(outboxes);
    closeAll(metrics);
    clients.forEach((c) => c.close());
    busy.close();
    await sleep(3000);
  }
}

(async () => {
  const only = process.argv[2];
  const api = await startServer({ bin: API_BIN, env });
  const enqueuer = channel(api.address);
  try {
    if (!only || only === 'fendal-api') await run('fendal-api', { pid: api.proc.pid, address: api.address }, enqueuer);
    if (!only || only === 'peer') {
      const peer = await startServer({ bin: PEER_BIN, args: ['--peer'], env });
      try {
        await run('peer', { pid: peer.proc.pid, address: peer.address }, enqueuer);
      } finally {
        await peer.stop();
      }
    }
  } finally {
    enqueuer.close();
    await api.stop();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
