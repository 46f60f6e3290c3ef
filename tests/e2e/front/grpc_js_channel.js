// A stock @grpc/grpc-js channel, as a reflection client uses it: server
// reflection v1 first, then v1alpha when v1 is not there, then a Store call,
// all on the one channel. Prints one JSON line.
// Usage: node grpc_js_channel.js PORT
const grpc = require('@grpc/grpc-js');
const [port] = process.argv.slice(2);
const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
const raw = (x) => x;
const listServices = Buffer.from([0x3a, 0x00]);
function reflect(version) {
  return new Promise((resolve) => {
    const call = client.makeBidiStreamRequest(`/grpc.reflection.${version}.ServerReflection/ServerReflectionInfo`, raw, raw,
      {}, { deadline: Date.now() + 5000 });
    let bytes = 0;
    call.on('data', (d) => { bytes += d.length; call.end(); });
    call.on('error', (e) => resolve({ code: e.code, bytes }));
    call.on('status', (s) => { if (s.code === 0) resolve({ code: 0, bytes }); });
    call.write(listServices);
  });
}
function noop() {
  return new Promise((resolve) => client.makeUnaryRequest('/fendal.store.v1.Store/Noop', raw, raw, Buffer.alloc(0),
    { deadline: Date.now() + 5000 }, (err) => resolve({ code: err ? err.code : 0 })));
}
(async () => {
  const out = { v1: await reflect('v1'), v1alpha: await reflect('v1alpha'), noop: await noop(), again: await noop() };
  console.log(JSON.stringify(out));
  client.close();
})();
