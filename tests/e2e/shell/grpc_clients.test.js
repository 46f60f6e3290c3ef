// fendal-api's gRPC side through clients nobody here wrote: @grpc/grpc-js with
// @grpc/proto-loader, and grpc-js-reflection-client. Each check runs against
// fendal-api (through its one-port front) and against the gRPC server on a
// port of its own.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { GrpcReflection } = require('grpc-js-reflection-client');
const { FileDescriptorProto } = require('protobufjs/ext/descriptor');
const { startServer, PROTO_DIR } = require('./server');

const servers = [
  { name: 'fendal-api', start: () => startServer() },
  {
    name: 'direct gRPC server',
    start: () => startServer({ bin: process.env.FENDAL_GRPC_DIRECT_BIN, args: [] }),
  },
];

const packageDefinition = protoLoader.loadSync(path.join(PROTO_DIR, 'fendal/store/v1/store_service.proto'), {
  includeDirs: [PROTO_DIR],
});
const { Store } = grpc.loadPackageDefinition(packageDefinition).fendal.store.v1;

const raw = (x) => x;
const deadline = (ms = 20000) => ({ deadline: Date.now() + ms });

function call(client, method, payload, options = deadline()) {
  return new Promise((resolve) => {
    client.makeUnaryRequest(`/fendal.store.v1.Store/${method}`, raw, raw, payload, options, (err, res) =>
      resolve({ err, res }),
    );
  });
}

// An encoded NoopRequest of exactly `size` bytes: one unknown length-delimited
// field (tag, 4-byte length, contents), which decodes fine.
function noopRequestOfSize(size) {
  const body = size - 5;
  const msg = Buffer.alloc(size, 0x78);
  msg[0] = 0x0a;
  msg[1] = (body & 0x7f) | 0x80;
  msg[2] = ((body >> 7) & 0x7f) | 0x80;
  msg[3] = ((body >> 14) & 0x7f) | 0x80;
  msg[4] = body >> 21;
  return msg;
}

// The names of the files the reflection service gives for a symbol or a file
// name, with all their dependencies (asked for by name as needed).
async function reflectedFiles(reflection, { symbol, file }) {
  const names = new Set();
  const pending = [];
  const add = (bytesList) => {
    for (const bytes of bytesList) {
      const file = FileDescriptorProto.decode(bytes);
      if (names.has(file.name)) continue;
      names.add(file.name);
      pending.push(...(file.dependency || []));
    }
  };
  add(await (symbol ? reflection.getProtoDescriptorBySymbol(symbol) : reflection.getProtoDescriptorByFileName(file)));
  while (pending.length > 0) {
    const name = pending.pop();
    if (!names.has(name)) add(await reflection.getProtoDescriptorByFileName(name));
  }
  return [...names];
}

for (const target of servers) {
  test(`gRPC clients against ${target.name}`, async (t) => {
    const server = await target.start();
    t.after(() => server.stop());
    const store = new Store(server.address, grpc.credentials.createInsecure(), {
      'grpc.max_send_message_length': -1,
    });
    const client = new grpc.Client(server.address, grpc.credentials.createInsecure(), {
      'grpc.max_send_message_length': -1,
    });
    t.after(() => {
      store.close();
      client.close();
    });

    await t.test('Noop answers an empty response', async () => {
      const res = await new Promise((resolve, reject) =>
        store.Noop({}, deadline(), (err, r) => (err ? reject(err) : resolve(r))),
      );
      assert.deepEqual(res, {});
    });

    await t.test('reflection lists the service with its 156 methods and 82 schema files', async () => {
      const reflection = new GrpcReflection(server.address, grpc.credentials.createInsecure());
      const services = await reflection.listServices();
      assert.ok(services.includes('fendal.store.v1.Store'), services.join(','));
      assert.ok(services.includes('grpc.reflection.v1alpha.ServerReflection'), services.join(','));
      const methods = await reflection.listMethods('fendal.store.v1.Store');
      assert.equal(methods.length, 156);
      const names = methods.map((m) => m.name);
      for (const m of ['CreateAccount', 'Noop', 'StreamUploadedFile', 'UpsertRedfishEthernetInterfaces'])
        assert.ok(names.includes(m), m);
      assert.ok(!names.includes('FindRedfishEthernetInterfaces'));
      const streaming = methods.filter((m) => m.definition.requestStream || m.definition.responseStream);
      assert.equal(streaming.length, 8);
      // The service's file and everything it imports...
      const files = await reflectedFiles(reflection, { symbol: 'fendal.store.v1.Store' });
      assert.ok(files.includes('fendal/store/v1/store_service.proto'));
      assert.ok(files.includes('google/protobuf/timestamp.proto'));
      // ...and every schema file of the package, also those no other file imports.
      const onDisk = fs.readdirSync(path.join(PROTO_DIR, 'fendal/store/v1')).filter((f) => f.endsWith('.proto'));
      assert.equal(onDisk.length, 82);
      const served = new Set(files);
      for (const f of onDisk) {
        for (const name of await reflectedFiles(reflection, { file: `fendal/store/v1/${f}` })) served.add(name);
      }
      const schemaFiles = [...served].filter((f) => f.startsWith('fendal/store/v1/'));
      assert.equal(schemaFiles.length, 82, schemaFiles.join(','));
    });

    await t.test('methods outside the service table are UNIMPLEMENTED', async () => {
      for (const method of ['Bogus', 'FindRedfishEthernetInterfaces']) {
        const { err } = await call(client, method, Buffer.alloc(0));
        assert.ok(err, method);
        assert.equal(err.code, grpc.status.UNIMPLEMENTED, `${method}: ${err.message}`);
        assert.notEqual(err.details, 'not implemented yet', method);
      }
    });

    // Generous limits, for a server built with a sanitizer on a busy machine.
    await t.test('a message of 100 MiB + 1 byte is RESOURCE_EXHAUSTED; 100 MiB is served', async () => {
      const over = await call(client, 'Noop', noopRequestOfSize(104857601), deadline(150000));
      assert.ok(over.err);
      assert.equal(over.err.code, grpc.status.RESOURCE_EXHAUSTED, over.err.message);
      const atLimit = await call(client, 'Noop', noopRequestOfSize(104857600), deadline(150000));
      assert.equal(atLimit.err, null, atLimit.err && atLimit.err.message);
    });

    if (target.name === 'fendal-api') {
      await t.test('SIGINT with a stream open exits 0 within 5 s with the two shutdown lines', async () => {
        // A server-streaming call whose one request never comes stays open on the server.
        const stream = client.makeBidiStreamRequest('/fendal.store.v1.Store/StreamDeviceMetrics', raw, raw);
        const ended = new Promise((resolve) => {
          stream.on('error', (err) => resolve(err));
          stream.on('status', (s) => resolve(s));
        });
        // The stream is on the connection once a later call on it has been answered.
        const noop = await call(client, 'Noop', Buffer.alloc(0));
        assert.equal(noop.err, null);
        const started = Date.now();
        server.proc.kill('SIGINT');
        const { code } = await server.exited;
        assert.equal(code, 0);
        assert.ok(Date.now() - started < 5000, `took ${Date.now() - started} ms`);
        const http2 = server.lines.findIndex((l) => l.includes('level=info msg="HTTP2 endpoint shutdown"'));
        const down = server.lines.findIndex((l) => l.includes('level=info msg="Shutting down"'));
        assert.ok(http2 >= 0 && down > http2, server.lines.join('\n'));
        const end = await ended;
        assert.notEqual(end.code, grpc.status.OK);
      });
    }
  });
}
