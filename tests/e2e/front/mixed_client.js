// Two HTTP/2 requests and a third on ONE connection, through Node's own HTTP/2
// client: a gRPC call and an HTTP request in the order given.
// Usage: node mixed_client.js PORT grpc|http   (prints one JSON line)
//        node mixed_client.js PORT parallel    (a slow and a fast request at once;
//                                              prints the paths in the order answered)
const http2 = require('http2');
const [port, first] = process.argv.slice(2);
const session = http2.connect(`http://127.0.0.1:${port}`);
const out = [];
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
const grpcCall = () => req({ ':method': 'POST', ':path': '/fendal.store.v1.Store/Noop', 'content-type': 'application/grpc', 'te': 'trailers' }, Buffer.alloc(5));
const httpCall = () => req({ ':method': 'GET', ':path': '/v1/health' });
(async () => {
  if (first === 'parallel') {
    const done = [];
    await Promise.all(['/slow?ms=1500', '/v1/health'].map((p) =>
      req({ ':method': 'GET', ':path': p }).then((r) => done.push([p, r.headers[':status']]))));
    console.log(JSON.stringify(done));
    session.close();
    return;
  }
  const order = first === 'grpc' ? [grpcCall, httpCall, grpcCall] : [httpCall, grpcCall, httpCall];
  for (const f of order) {
    const r = await f();
    out.push(r.error ? { error: r.error } : { status: r.headers[':status'], grpcStatus: r.headers['grpc-status'] || r.trailers['grpc-status'], grpcMessage: r.headers['grpc-message'] || r.trailers['grpc-message'], body: r.body.length });
  }
  console.log(JSON.stringify(out));
  session.close();
})();
