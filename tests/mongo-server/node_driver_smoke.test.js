'use strict';
// Smoke test of the Mongo test server with the official Node driver, a client independent of
// libmongoc: handshake, CRUD with number types, a unique index, a transaction and GridFS.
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
