// Starts the real fendal-api binary for a test and follows its log lines.
'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');

const BIN = process.env.FENDAL_API_BIN;
const PROTO_DIR = process.env.FENDAL_PROTO_DIR || path.join(__dirname, '..', '..', '..', 'proto');

// The sanitizers' options of a sanitizer run, which the child needs too:
// without them ThreadSanitizer also watches the uninstrumented libraries,
// which makes a server far too slow and reports what they synchronise themselves.
const SANITIZER_OPTIONS = ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS'];

// Starts a server on a port the system chooses and resolves once it serves.
// `bin` defaults to fendal-api, which gets "--port 0" before `args`; it gets
// only `env`, PATH, MONGO_URL (from FENDAL_TEST_MONGO_APP_URL) and the
// sanitizers' options.
function startServer({ bin = BIN, args = null, env = {} } = {}) {
  if (!bin) throw new Error('FENDAL_API_BIN is not set');
  const sanitizers = Object.fromEntries(
    SANITIZER_OPTIONS.filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]),
  );
  const proc = spawn(bin, args === null ? ['--port', '0'] : args, {
    env: {
      PATH: process.env.PATH,
      ...sanitizers,
      ...(process.env.FENDAL_TEST_MONGO_APP_URL ? { MONGO_URL: process.env.FENDAL_TEST_MONGO_APP_URL } : {}),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { proc, lines: [], port: 0 };
  let buffered = '';
  const waiters = [];
  proc.stderr.on('data', (chunk) => {
    buffered += chunk.toString();
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      server.lines.push(line);
      for (const w of waiters.slice()) w();
    }
  });
  server.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  // Resolves with the first line that contains `text`.
  server.waitForLine = (text, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const line = server.lines.find((l) => l.includes(text));
        if (line === undefined) return false;
        clearTimeout(timer);
        waiters.splice(waiters.indexOf(check), 1);
        resolve(line);
        return true;
      };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(check), 1);
        reject(new Error(`no line with ${JSON.stringify(text)}; got:\n${server.lines.join('\n')}`));
      }, timeoutMs);
      waiters.push(check);
      check();
    });
  server.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await server.exited;
  };
  return (async () => {
    const listening = await server.waitForLine('Listening for gRPC via http2 on port');
    server.port = Number(/port (\d+)/.exec(listening)[1]);
    await server.waitForLine('Fendal Store service started');
    server.address = `127.0.0.1:${server.port}`;
    return server;
  })().catch(async (err) => {
    await server.stop();
    throw err;
  });
}

module.exports = { startServer, PROTO_DIR };
