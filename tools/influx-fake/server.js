#!/usr/bin/env node
'use strict';
// A fake of the two InfluxDB 2 endpoints that the service's InfluxDB client uses, for tests:
// GET /health, and POST /api/v2/write, which checks its path, query, token and content type,
// reads each line as the server does (refusing the body as the server would) and records it. No
// InfluxDB 2 server can be installed here.
//
// Each bucket keeps its own record, so tests that run at once use buckets of their own:
//   GET  /fake/lines?bucket=B        the lines written to B, in order (JSON list)
//   GET  /fake/points?bucket=B       the same as read: measurement, tags, fields and time (text)
//   POST /fake/fail?bucket=B&nth=N   the Nth write to B (counted from 1) answers 500
//   GET  /fake/requests?bucket=B     method, path, query and headers of each write to B
//
// Usage: node server.js [--port 0] [--host 127.0.0.1] [--token T] [--org O]
const http = require('http');

function parseArgs(argv) {
  const o = { port: 0, host: '127.0.0.1', token: 'fendal-test-token', org: 'fendal-test-org' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) usage(`missing value for ${a}`);
      return argv[++i];
    };
    if (a === '--port') o.port = Number(next());
    else if (a === '--host') o.host = next();
    else if (a === '--token') o.token = next();
    else if (a === '--org') o.org = next();
    else usage(`unknown argument ${a}`);
  }
  if (!Number.isInteger(o.port) || o.port < 0 || o.port > 65535) usage('--port needs a number from 0 to 65535');
  return o;
}

function usage(problem) {
  process.stderr.write(`influx-fake: ${problem}\nusage: node server.js [--port N] [--host H] [--token T] [--org O]\n`);
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));
// bucket -> { lines: [], points: [], requests: [], writes: 0, failNth: 0 }
const buckets = new Map();
function bucket(name) {
  if (!buckets.has(name)) buckets.set(name, { lines: [], points: [], requests: [], writes: 0, failNth: 0 });
  return buckets.get(name);
}

function answer(res, status, body) {
  if (body === undefined) {
    res.writeHead(status);
    res.end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// Reads one line as InfluxDB 2 does: a measurement, optional tags, a blank, at least one field, an
// optional time. In the measurement, tag keys, tag values and field keys a backslash escapes a
// backslash, a blank, a comma or (but in the measurement) "="; before any other character it stands
// for itself. Gives { point } or { problem }, the server's reason for refusing the line.
function parseLine(line) {
  let i = 0;
  // Text up to an unescaped character of `ends` (or the end of the line), unescaped.
  const token = (ends, escapable) => {
    let text = '';
    for (; i < line.length && !ends.includes(line[i]); i++) {
      if (line[i] === '\\' && i + 1 < line.length && escapable.includes(line[i + 1])) i++;
      text += line[i];
    }
    return text;
  };
  const measurement = token(', ', '\\, ');
  if (measurement === '') return { problem: 'missing measurement' };
  const tags = {};
  while (line[i] === ',') {
    i++;
    const key = token('=, ', '\\,= ');
    if (key === '') return { problem: 'missing tag key' };
    if (line[i] !== '=') return { problem: 'missing tag value' };
    i++;
    const value = token('=, ', '\\,= ');
    if (line[i] === '=') return { problem: 'invalid tag format' };
    if (value === '') return { problem: 'missing tag value' };
    tags[key] = value;
  }
  if (line[i] !== ' ') return { problem: 'missing fields' };
  i++;
  const fields = {};
  for (;;) {
    const key = token('=, ', '\\,= ');
    if (key === '' || line[i] !== '=') return { problem: 'missing fields' };
    i++;
    let value;
    if (line[i] === '"') {
      value = '';
      for (i++; i < line.length && line[i] !== '"'; i++) {
        if (line[i] === '\\' && (line[i + 1] === '"' || line[i + 1] === '\\')) i++;
        value += line[i];
      }
      if (i >= line.length) return { problem: 'unbalanced quotes' };
      i++;
    } else {
      const text = token(', ', '');
      if (/^[+-]?\d+[iu]$/.test(text)) value = Number(text.slice(0, -1));
      else if (/^(t|T|true|True|TRUE)$/.test(text)) value = true;
      else if (/^(f|F|false|False|FALSE)$/.test(text)) value = false;
      // Only finite decimal numbers: NaN and infinities are refused.
      else if (/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) && Number.isFinite(Number(text))) value = Number(text);
      else return { problem: `invalid number` };
    }
    fields[key] = value;
    if (line[i] !== ',') break;
    i++;
  }
  let time = null;
  if (line[i] === ' ') {
    const text = line.slice(i + 1);
    if (!/^-?\d+$/.test(text)) return { problem: 'bad timestamp' };
    time = text;
  } else if (i < line.length) {
    return { problem: 'invalid field format' };
  }
  return { point: { measurement, tags, fields, time } };
}

function write(req, res, url, body) {
  const org = url.searchParams.get('org');
  const name = url.searchParams.get('bucket');
  if (req.headers.authorization !== `Token ${opts.token}`) return answer(res, 401, { code: 'unauthorized', message: 'unauthorized access' });
  if (!name) return answer(res, 400, { code: 'invalid', message: 'bucket is required' });
  if (org !== opts.org) return answer(res, 404, { code: 'not found', message: `organization name "${org}" not found` });
  const precision = url.searchParams.get('precision');
  if (precision !== null && !['ns', 'us', 'ms', 's'].includes(precision)) {
    return answer(res, 400, { code: 'invalid', message: `invalid precision "${precision}"` });
  }
  if (!String(req.headers['content-type'] || '').startsWith('text/plain')) {
    return answer(res, 400, { code: 'invalid', message: 'expected a text/plain body' });
  }
  const b = bucket(name);
  b.writes++;
  b.requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
  if (b.failNth === b.writes) return answer(res, 500, { code: 'internal error', message: 'injected failure' });
  // Blank lines and comments ("#" first) carry no point.
  const lines = body.split('\n').filter((l) => l.trim() !== '' && !l.trimStart().startsWith('#'));
  const points = [];
  for (const line of lines) {
    const { point, problem } = parseLine(line.trimStart());
    if (problem) return answer(res, 400, { code: 'invalid', message: `unable to parse '${line}': ${problem}` });
    points.push(point);
  }
  for (let k = 0; k < lines.length; k++) {
    b.lines.push(lines[k]);
    b.points.push(points[k]);
  }
  answer(res, 204);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const url = new URL(req.url, 'http://fake');
    const body = Buffer.concat(chunks).toString('utf8');
    const route = `${req.method} ${url.pathname}`;
    if (route === 'GET /health') {
      return answer(res, 200, { name: 'influxdb', message: 'ready for queries and writes', status: 'pass', checks: [], version: 'fake' });
    }
    if (route === 'POST /api/v2/write') return write(req, res, url, body);
    const name = url.searchParams.get('bucket') || '';
    if (route === 'GET /fake/lines') return answer(res, 200, bucket(name).lines);
    if (route === 'GET /fake/points') return answer(res, 200, bucket(name).points);
    if (route === 'GET /fake/requests') return answer(res, 200, bucket(name).requests);
    if (route === 'POST /fake/fail') {
      bucket(name).failNth = Number(url.searchParams.get('nth'));
      return answer(res, 204);
    }
    answer(res, 404, { code: 'not found', message: 'path not found' });
  });
});

server.listen(opts.port, opts.host, () => {
  const a = server.address();
  process.stdout.write(`influx-fake ready on ${a.address}:${a.port}\n`);
});
