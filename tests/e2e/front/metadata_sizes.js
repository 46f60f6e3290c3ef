// Calls whose metadata is far past what the server takes, on a stock
// @grpc/grpc-js channel that also carries a stream left open: each call gets
// its status, and the stream lives on. Prints one JSON line: the code of each
// call, of a call without metadata after them, and whether the stream was
// still open then.
// Usage: node metadata_sizes.js PORT STREAM_METHOD STREAM_REQUEST_HEX SIZE...
//   SIZE: KiB of metadata, in values of 8 KiB ("240"), or in one value ("240x1")
const grpc = require('@grpc/grpc-js');
const [port, streamMethod, streamRequest, ...sizes] = process.argv.slice(2);
const client = new grpc.Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure());
const raw = (x) => x;

function metadataOf(size) {
  const [kib, parts] = size.split('x');
  const total = Number(kib) * 1024;
  const count = parts ? Number(parts) : Math.ceil(total / 8192);
  const md = new grpc.Metadata();
  for (let i = 0; i < count; ++i) md.set(`x-pad-${i}`, 'p'.repeat(Math.floor(total / count)));
  return md;
}

function noop(md) {
  return new Promise((resolve) => client.makeUnaryRequest('/fendal.store.v1.Store/Noop', raw, raw, Buffer.alloc(0), md,
    { deadline: Date.now() + 20000 }, (err) => resolve(err ? err.code : 0)));
}

(async () => {
  const stream = client.makeServerStreamRequest(streamMethod, raw, raw, Buffer.from(streamRequest, 'hex'));
  let ended = null;
  stream.on('error', (e) => { ended = `${e.code} ${e.details}`; });
  stream.on('status', (s) => { if (ended === null) ended = `${s.code} ${s.details}`; });
  stream.on('data', () => {});
  const out = { first: await noop(new grpc.Metadata()) };
  for (const size of sizes) out[`${size} KiB`] = await noop(metadataOf(size));
  out.after = await noop(new grpc.Metadata());
  out.stream = ended === null ? 'open' : ended;
  console.log(JSON.stringify(out));
  stream.cancel();
  client.close();
})();
