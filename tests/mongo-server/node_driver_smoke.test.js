'use strict';
// Smoke test of the Mongo test server with the official Node driver, a client independent of
// libmongoc: handshake, CRUD with number types, a unique index, a transaction and GridFS; and
// logging in to the authenticated server.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const crypto = require('node:crypto');

const url = process.env.FENDAL_TEST_MONGO_URL;
const driverPath = path.join(__dirname, '..', '..', 'tools', 'mongo-test-server', 'node_modules', 'mongodb');

test('official Node driver against the test server', { skip: url ? false : 'FENDAL_TEST_MONGO_URL is not set' }, async () => {
  const { MongoClient, Long, Int32, Double, GridFSBucket } = require(driverPath);
  const client = new MongoClient(url, { serverSelectionTimeoutMS: 5000 });
  await client.connect();
  const db = client.db(`node_smoke_${crypto.randomBytes(6).toString('hex')}`);
  try {
    const hello = await db.admin().command({ hello: 1 });
    assert.strictEqual(hello.setName, 'rs0');
    assert.strictEqual(hello.isWritablePrimary, true);

    const col = db.collection('things');
    await col.insertMany([
      { _id: 'a', n: new Int32(1), big: Long.fromString('9007199254740993'), d: new Double(1.0), tags: ['x'] },
      { _id: 'b', n: new Int32(2) },
    ]);
    const a = await col.findOne({ _id: 'a' }, { promoteValues: false, promoteLongs: false });
    assert.ok(a.n instanceof Int32);
    assert.ok(a.d instanceof Double);
    assert.strictEqual(a.big.toString(), '9007199254740993');
    assert.deepStrictEqual((await col.find({ n: { $gte: 2 } }).toArray()).map((d) => d._id), ['b']);

    const upd = await col.updateOne({ _id: 'a' }, { $addToSet: { tags: 'y' }, $inc: { n: 1 } });
    assert.strictEqual(upd.modifiedCount, 1);
    assert.deepStrictEqual((await col.findOne({ _id: 'a' })).tags, ['x', 'y']);
    assert.strictEqual(await col.countDocuments({}), 2);

    await col.createIndex({ tags: 1 }, { unique: true, name: 'tags_1' });
    await assert.rejects(col.insertOne({ _id: 'c', tags: ['y'] }), (e) => e.code === 11000 && e.keyValue.tags === 'y');

    const session = client.startSession();
    try {
      await session.withTransaction(async () => {
        await col.insertOne({ _id: 't', tags: ['t'] }, { session });
        await col.updateOne({ _id: 'b' }, { $set: { inTxn: true } }, { session });
        assert.strictEqual(await col.findOne({ _id: 't' }), null, 'uncommitted write visible outside the transaction');
      });
    } finally {
      await session.endSession();
    }
    assert.deepStrictEqual(await col.findOne({ _id: 't' }), { _id: 't', tags: ['t'] });
    assert.strictEqual((await col.findOne({ _id: 'b' })).inTxn, true);

    const bucket = new GridFSBucket(db);
    const data = crypto.randomBytes(300000);
    await new Promise((resolve, reject) => {
      const up = bucket.openUploadStreamWithId('file-1', 'f.bin');
      up.on('error', reject).on('finish', resolve);
      up.end(data);
    });
    const chunks = [];
    await new Promise((resolve, reject) => {
      bucket.openDownloadStream('file-1').on('data', (c) => chunks.push(c)).on('error', reject).on('end', resolve);
    });
    assert.ok(Buffer.concat(chunks).equals(data));
    await bucket.delete('file-1');
    assert.strictEqual(await db.collection('fs.chunks').countDocuments({}), 0);
  } finally {
    await db.dropDatabase();
    await client.close();
  }
});

const authUrl = process.env.FENDAL_TEST_MONGO_AUTH_URL;

test('official Node driver logs in with SCRAM-SHA-256', { skip: authUrl ? false : 'FENDAL_TEST_MONGO_AUTH_URL is not set' }, async () => {
  const { MongoClient } = require(driverPath);
  const options = { serverSelectionTimeoutMS: 5000 };
  const dbName = `node_auth_${crypto.randomBytes(6).toString('hex')}`;
  const client = new MongoClient(authUrl, options);
  await client.connect();
  try {
    const col = client.db(dbName).collection('things');
    await col.insertOne({ _id: 1 });
    assert.deepStrictEqual(await col.findOne({ _id: 1 }), { _id: 1 });
  } finally {
    await client.db(dbName).dropDatabase();
    await client.close();
  }

  const wrong = new URL(authUrl);
  wrong.password = 'wrong-password';
  const refused = new MongoClient(wrong.toString(), options);
  await assert.rejects(refused.connect(), (e) => e.code === 18 && /Authentication failed/.test(e.message));
  await refused.close();

  const anonymousUrl = new URL(authUrl);
  anonymousUrl.username = '';
  anonymousUrl.password = '';
  // One connection, so that the conversation below logs that connection in.
  const anonymous = new MongoClient(anonymousUrl.toString(), { ...options, maxPoolSize: 1 });
  try {
    await assert.rejects(anonymous.db(dbName).collection('things').findOne({}), (e) => e.code === 13);
    // The whole conversation by hand, without skipping its last, empty step (older clients do not).
    const { Binary } = require(driverPath);
    const url = new URL(authUrl);
    const admin = anonymous.db('admin');
    const nonce = crypto.randomBytes(18).toString('base64');
    const first = `n=${url.username},r=${nonce}`;
    const started = await admin.command({ saslStart: 1, mechanism: 'SCRAM-SHA-256', payload: new Binary(Buffer.from(`n,,${first}`)) });
    assert.strictEqual(started.done, false);
    const serverFirst = Buffer.from(started.payload.buffer).toString();
    const fields = Object.fromEntries(serverFirst.split(',').map((kv) => [kv[0], kv.slice(2)]));
    assert.ok(fields.r.startsWith(nonce) && fields.i >= 4096, serverFirst);
    const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
    const salted = crypto.pbkdf2Sync(decodeURIComponent(url.password), Buffer.from(fields.s, 'base64'), Number(fields.i), 32, 'sha256');
    const clientKey = hmac(salted, 'Client Key');
    const withoutProof = `c=biws,r=${fields.r}`;
    const authMessage = `${first},${serverFirst},${withoutProof}`;
    const signature = hmac(crypto.createHash('sha256').update(clientKey).digest(), authMessage);
    const proof = Buffer.from(clientKey.map((b, i) => b ^ signature[i])).toString('base64');
    const proved = await admin.command({ saslContinue: 1, conversationId: started.conversationId,
      payload: new Binary(Buffer.from(`${withoutProof},p=${proof}`)) });
    assert.strictEqual(proved.done, false);
    assert.strictEqual(Buffer.from(proved.payload.buffer).toString(), `v=${hmac(hmac(salted, 'Server Key'), authMessage).toString('base64')}`);
    const ended = await admin.command({ saslContinue: 1, conversationId: started.conversationId, payload: new Binary(Buffer.alloc(0)) });
    assert.strictEqual(ended.done, true);
    assert.strictEqual(await anonymous.db(dbName).collection('things').findOne({}), null);
  } finally {
    await anonymous.close();
  }
});
