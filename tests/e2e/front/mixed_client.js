// HTTP/2 requests on ONE connection through Node's own HTTP/2 client.
// Usage: node mixed_client.js PORT orderings  (gRPC, HTTP and reflection requests in turn, then all at
//                                             once; prints one JSON line per round)
//        node mixed_client.js PORT parallel   (a slow and a fast request at once; prints the paths in
//                                             the order answered)
const http2 = require('http2');
const [port, mode] = process.argv.slice(2);
const session = http2.connect(`http://127.0.0.1:${port}`);
function req(headers, body) {
  return new Promise((resolve) => {
    const r = session.request(headers, { endStream: !body });
    const res = { headers: {}, trailers: {}, body: '' };
    r.on('response', (h) => { res.headers = h; });
    r.on('trailers', (t) => { res.trailers = t; });
    r.on('data', (d) => { res.body += d.toString('latin1'); });
    r.on('end', () => resolve(res));
    r.on('error', (e) => resolve({ error: e.code || String(e) }));
    if (body) r.end(body);
  });
}
const grpc = (path, message) => () => req({ ':method': 'POST', ':path': path, 'content-type': 'application/grpc', 'te': 'trailers' },
  Buffer.concat([Buffer.from([0, 0, 0, 0, message.length]), message]));
const get = (path) => () => req({ ':method': 'GET', ':path': path });
const listServices = Buffer.from([0x3a, 0x00]);
const steps = [
  grpc('/fendal.store.v1.Store/Noop', Buffer.alloc(0)),
  get('/v1/health'),
  grpc('/grpc.reflection.v1.ServerReflection/ServerReflectionInfo', listServices),
  grpc('/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo', listServices),
  get('/nothing'),
  grpc('/fendal.store.v1.Store/Noop', Buffer.alloc(0)),
  get('/v1/metrics'),
];
const brief = (r) => r.error ? { error: r.error } : { status: r.headers[':status'], grpcStatus: r.headers['grpc-status'] || r.trailers['grpc-status'] };
(async () => {
  if (mode === 'parallel') {
    const done = [];
    await Promise.all(['/slow?ms=1500', '/v1/health'].map((p) =>
      req({ ':method': 'GET', ':path': p }).then((r) => done.push([p, r.headers[':status']]))));
    console.log(JSON.stringify(done));
  } else {
    const one = [];
    for (const f of steps) one.push(brief(await f()));
    console.log(JSON.stringify(one));
    console.log(JSON.stringify((await Promise.all(steps.map((f) => f()))).map(brief)));
  }
  session.close();
})();
