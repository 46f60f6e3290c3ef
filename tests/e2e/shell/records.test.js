// Records through fendal-api end to end: the real binary against the MongoDB
// test server, driven by @grpc/grpc-js over the project's proto files.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { startServer, PROTO_DIR } = require('./server');

const packageDefinition = protoLoader.loadSync(path.join(PROTO_DIR, 'fendal/store/v1/store_service.proto'), {
  includeDirs: [PROTO_DIR],
  keepCase: true,
  longs: String,
  enums: String,
});
const { Store } = grpc.loadPackageDefinition(packageDefinition).fendal.store.v1;

// Names unique to this run: the test database outlives one run.
const run = crypto.randomBytes(4).toString('hex');
const unique = (what) => `${what}-${run}`;

const deadline = (ms = 20000) => ({ deadline: Date.now() + ms });

// Resolves with { err, res } of a unary call.
function call(store, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve) => store[method](request, metadata, deadline(), (err, res) => resolve({ err, res })));
}

// Resolves with the response of a call that must succeed.
async function ok(store, method, request, metadata) {
  const { err, res } = await call(store, method, request, metadata);
  assert.equal(err, null, `${method}: ${err && err.message}`);
  return res;
}

async function fails(store, method, request, code, details) {
  const { err } = await call(store, method, request);
  assert.ok(err, `${method} answered OK`);
  assert.equal(err.code, code, `${method}: ${err.message}`);
  assert.equal(err.details, details, method);
}

// Stores `bytes` under `info` in chunks of 64 KiB, the first with the info;
// resolves with the stored file's info.
function upload(store, info, bytes) {
  return new Promise((resolve, reject) => {
    const stream = store.StreamUploadedFile(deadline(), (err, res) => (err ? reject(err) : resolve(res.file_info)));
    const chunk = 64 * 1024;
    stream.write({ file_info: info, chunk: bytes.subarray(0, chunk) });
    for (let at = chunk; at < bytes.length; at += chunk) stream.write({ chunk: bytes.subarray(at, at + chunk) });
    stream.end();
  });
}

// Resolves with the contents of a stored file.
function download(store, id) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const stream = store.StreamDownloadedFile({ id }, deadline());
    stream.on('data', (m) => chunks.push(m.chunk));
    stream.on('error', reject);
    stream.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

// The fields of `record` named in `expected`.
const pick = (record, expected) => Object.fromEntries(Object.keys(expected).map((k) => [k, record[k]]));

// One resource per family: the field of its message, the method names, a new
// record's fields, every mutable field replaced, and a list filter that
// selects the record; `deleter` for a message that names its deleter,
// `listsDeleted` for a kind whose lists keep showing a deleted record. `fx`
// holds accounts and a stored file to refer to: the store refuses a
// reference to a record it does not hold.
const resources = [
  {
    name: 'Tag', one: 'tag', many: 'tags', plural: 'Tags', noSuch: 'No such tag', deleter: true,
    create: () => ({ name: unique('tag'), description: 'first', html_color: '#112233' }),
    update: () => ({ name: unique('tag-renamed'), description: 'second', html_color: '#445566' }),
    filter: (r) => ({ ids: [r.id] }),
  },
  {
    name: 'DeviceType', one: 'device_type', many: 'device_types', plural: 'DeviceTypes', noSuch: 'No such device type',
    listsDeleted: true,
    create: () => ({ manufacturer: 'Acme', model: unique('m1'), part_number: 'P-1' }),
    update: (fx) => ({ manufacturer: 'Other', model: unique('m2'), part_number: 'P-2', image_file_info_id: fx.file }),
    filter: (r) => ({ ids: [r.id] }),
  },
  {
    name: 'Account', one: 'account', many: 'accounts', plural: 'Accounts', noSuch: 'No such account',
    create: () => ({ username: unique('user'), email: `${unique('a')}@example.com`, first: 'Ada', last: 'Lovelace' }),
    update: () => ({
      username: unique('user2'), email: `${unique('b')}@example.com`, first: 'Grace', last: 'Hopper',
      email_confirmed: true,
    }),
    filter: (r) => ({ username: r.username }),
  },
  {
    name: 'Team', one: 'team', many: 'teams', plural: 'Teams', noSuch: 'No such team', deleter: true,
    create: (fx) => ({ name: unique('team'), description: 'first', owner_account_id: fx.a, member_account_ids: [fx.a] }),
    // The new owner is not among the members sent: the team lists it after them.
    update: (fx) => ({ name: unique('team2'), description: 'second', owner_account_id: fx.b, member_account_ids: [fx.c] }),
    updated: (u, fx) => ({ ...u, member_account_ids: [fx.c, fx.b] }),
    filter: (r) => ({ name: r.name }),
  },
  {
    name: 'Service', one: 'service', many: 'services', plural: 'Services', noSuch: 'No such service',
    listsDeleted: true,
    create: () => ({ name: unique('svc'), display_name: 'Service', description: 'first', tags: [unique('svc-tag')],
                     visible: true, metadata: { a: '1' } }),
    update: () => ({ name: unique('svc2'), display_name: 'Service 2', description: 'second', long_description: 'long',
                     image_url: 'https://example.com/i.png', tags: [unique('svc-tag'), 'x'], visible: false,
                     metadata: { b: '2' } }),
    // A false bool is not on the wire, so it reads as absent.
    updated: (u) => ({ ...u, visible: undefined }),
    // A hidden service is listed only when asked for.
    filter: () => ({ tag: unique('svc-tag'), include_non_visible: true }),
  },
  {
    name: 'Facility', one: 'facility', many: 'facilities', plural: 'Facilities', noSuch: 'No such facility', deleter: true,
    create: (fx) => ({ name: unique('fac'), description: 'first', type: 'datacenter', owner_account_id: fx.a }),
    update: (fx) => ({ name: unique('fac2'), description: 'second', type: 'lab', owner_account_id: fx.b }),
    filter: (r) => ({ owner_account_id: r.owner_account_id }),
  },
  {
    name: 'Chassis', one: 'chassis', many: 'chasses', plural: 'Chasses', noSuch: 'No such chassis', deleter: true,
    create: (fx) => ({ name: unique('ch'), description: 'first', asset_tag: 'AT-1', manufacturer: 'Acme', model: 'R1',
                     serial_number: 'S-1', height_mm: 44.5, hot_pluggable: true, owner_account_id: fx.a }),
    update: (fx) => ({ name: unique('ch2'), description: 'second', asset_tag: 'AT-2', manufacturer: 'Other', model: 'R2',
                     serial_number: 'S-2', height_mm: 88, hot_pluggable: false, sku: 'SKU', owner_account_id: fx.b }),
    filter: (r) => ({ name: r.name }),
  },
  {
    name: 'Device', one: 'device', many: 'devices', plural: 'Devices', noSuch: 'No such device', deleter: true,
    create: (fx) => ({ name: unique('dev'), description: 'first', serial_number: unique('sn'), asset_tag: 'AT-1',
                     manufacturer: 'Acme', model: 'D1', mac_addrs: ['00:00:00:00:00:01'], owner_account_id: fx.a }),
    update: (fx) => ({ name: unique('dev2'), description: 'second', serial_number: unique('sn2'), asset_tag: 'AT-2',
                     manufacturer: 'Other', model: 'D2', mac_addrs: ['00:00:00:00:00:02', '00:00:00:00:00:03'],
                     tainted: true, owner_account_id: fx.b }),
    filter: (r) => ({ serial_number: r.serial_number }),
  },
];

const haveMongo = Boolean(process.env.FENDAL_TEST_MONGO_APP_URL);

test('records through fendal-api', { skip: !haveMongo && 'FENDAL_TEST_MONGO_APP_URL is not set' }, async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const store = new Store(server.address, grpc.credentials.createInsecure(), { 'grpc.max_send_message_length': -1 });
  t.after(() => store.close());

  const fx = { file: await upload(store, { filename: unique('image'), size: 3 }, Buffer.from('img')).then((f) => f.id) };
  for (const name of ['a', 'b', 'c'])
    fx[name] = (await ok(store, 'CreateAccount', { account: { username: unique(`fx-${name}`), email: `${unique(`fx-${name}`)}@example.com` } }))
      .account.id;

  for (const r of resources) {
    await t.test(`${r.name}: create, find, list, update, delete`, async () => {
      const fields = r.create(fx);
      const created = (await ok(store, `Create${r.name}`, { [r.one]: fields }))[r.one];
      assert.ok(created.id, 'a new record gets an id');
      assert.deepEqual(pick(created, fields), fields);

      const found = (await ok(store, `Find${r.name}`, { id: created.id }))[r.one];
      assert.deepEqual(pick(found, fields), fields);
      assert.equal(found.deleted_at, undefined);

      const listed = (await ok(store, `Find${r.plural}`, { filter: r.filter(found) }))[r.many];
      assert.deepEqual(listed.map((x) => x.id), [created.id]);

      const changes = r.update(fx);
      const expected = r.updated ? r.updated(changes, fx) : changes;
      const updated = (await ok(store, `Update${r.name}`, { [r.one]: { id: created.id, ...changes } }))[r.one];
      assert.deepEqual(pick(updated, expected), expected);
      const refound = (await ok(store, `Find${r.name}`, { id: created.id }))[r.one];
      assert.deepEqual(pick(refound, expected), expected);
      const relisted = (await ok(store, `Find${r.plural}`, { filter: r.filter(refound) }))[r.many];
      assert.deepEqual(relisted.map((x) => x.id), [created.id]);

      // grpc-js sends the key lowercased, whatever its case here.
      const md = new grpc.Metadata();
      md.set('CurrentUserId', unique('deleter'));
      await ok(store, `Delete${r.name}`, { id: created.id }, md);
      const gone = (await ok(store, `Find${r.name}`, { id: created.id }))[r.one];
      assert.ok(gone.deleted_at && Number(gone.deleted_at.seconds) > 0, JSON.stringify(gone.deleted_at));
      if (r.deleter) assert.equal(gone.deleted_by_account_id, unique('deleter'));
      const afterDelete = (await ok(store, `Find${r.plural}`, { filter: r.filter(refound) }))[r.many] || [];
      assert.deepEqual(afterDelete.map((x) => x.id), r.listsDeleted ? [created.id] : []);

      const missing = `missing-${run}`;
      await fails(store, `Find${r.name}`, { id: missing }, grpc.status.NOT_FOUND, 'not found');
      await fails(store, `Update${r.name}`, { [r.one]: { id: missing, ...changes } }, grpc.status.NOT_FOUND, 'not found');
      await fails(store, `Delete${r.name}`, { id: missing }, grpc.status.NOT_FOUND, r.noSuch);
      await fails(store, `Create${r.name}`, {}, grpc.status.INVALID_ARGUMENT, `missing ${r.one}`);
    });
  }

  await t.test("a device is on its chassis's device list, and leaves it when moved", async () => {
    const facility = (await ok(store, 'CreateFacility', { facility: { name: unique('rel-fac') } })).facility;
    const newChassis = async (fields) =>
      (await ok(store, 'CreateChassis', { chassis: { name: unique('rel-ch'), ...fields } })).chassis;
    const first = await newChassis({ facility_id: facility.id });
    const second = await newChassis({});
    const deviceIDsOf = async (chassis) =>
      (await ok(store, 'FindChassis', { id: chassis.id })).chassis.device_ids || [];

    const device = (await ok(store, 'CreateDevice', { device: { name: unique('rel-dev'), chassis_id: first.id } })).device;
    assert.deepEqual(await deviceIDsOf(first), [device.id]);
    assert.deepEqual(device.ancestor_chassis_ids, [first.id]);
    assert.deepEqual(device.ancestor_facility_ids, [facility.id]);

    const moved = (await ok(store, 'UpdateDevice', { device: { id: device.id, name: device.name, chassis_id: second.id } }))
      .device;
    assert.equal(moved.chassis_id, second.id);
    assert.deepEqual(moved.ancestor_chassis_ids, [second.id]);
    assert.equal(moved.ancestor_facility_ids, undefined);
    assert.deepEqual(await deviceIDsOf(first), []);
    assert.deepEqual(await deviceIDsOf(second), [device.id]);
  });

  // Relations kept on both sides: a record that points at a holder is on the
  // holder's list, and leaves it when it points elsewhere or is deleted.
  const holders = {
    Account: async (n) =>
      (await ok(store, 'CreateAccount', { account: { username: unique(n), email: `${unique(n)}@example.com` } })).account,
    Team: async (n) => (await ok(store, 'CreateTeam', { team: { name: unique(n) } })).team,
    Facility: async (n) => (await ok(store, 'CreateFacility', { facility: { name: unique(n) } })).facility,
  };
  const relations = [
    { record: 'Chassis', one: 'chassis', point: (id) => ({ owner_team_id: id }), holder: 'Team', list: 'chassis_ids' },
    { record: 'Chassis', one: 'chassis', point: (id) => ({ facility_id: id }), holder: 'Facility', list: 'chassis_ids' },
    { record: 'Device', one: 'device', point: (id) => ({ owner_team_id: id }), holder: 'Team', list: 'device_ids' },
    { record: 'Team', one: 'team', point: (id) => ({ member_account_ids: [id] }), holder: 'Account', list: 'team_ids' },
  ];
  for (const r of relations) {
    await t.test(`${r.record} on the ${r.list} of its ${r.holder}`, async () => {
      const first = await holders[r.holder](`${r.list}-1`);
      const second = await holders[r.holder](`${r.list}-2`);
      const listOf = async (holder) =>
        (await ok(store, `Find${r.holder}`, { id: holder.id }))[r.holder.toLowerCase()][r.list] || [];
      const name = unique(`${r.record}-on-${r.list}`);
      const record = (await ok(store, `Create${r.record}`, { [r.one]: { name, ...r.point(first.id) } }))[r.one];
      assert.deepEqual(await listOf(first), [record.id]);
      await ok(store, `Update${r.record}`, { [r.one]: { id: record.id, name, ...r.point(second.id) } });
      assert.deepEqual(await listOf(first), []);
      assert.deepEqual(await listOf(second), [record.id]);
      await ok(store, `Delete${r.record}`, { id: record.id });
      assert.deepEqual(await listOf(second), []);
    });
  }

  await t.test('stored files come back byte for byte', async () => {
    for (const size of [0, 1, 5 * 1024 * 1024]) {
      const bytes = crypto.randomBytes(size);
      const filename = unique(`file-${size}`);
      const info = await upload(store, { filename, size }, bytes);
      assert.ok(info.id, `${size} B: a stored file gets an id`);
      assert.equal(info.filename, filename);
      assert.equal(info.size || 0, size);
      const back = await download(store, info.id);
      assert.equal(back.length, size);
      assert.ok(back.equals(bytes), `${size} B: the bytes differ`);
      const found = (await ok(store, 'FindFileInfo', { id: info.id })).file_info;
      assert.equal(found.size || 0, size);
      // The same contents under the same name and size are stored once.
      assert.equal((await upload(store, { filename, size }, bytes)).id, info.id);
    }
  });

  // An unknown file is the file store's own failure, unlike an unknown file info.
  await t.test('an upload without its file info first, and a download of an unknown file, fail', async () => {
    const { code, details } = await upload(store, undefined, Buffer.from('x')).then(
      () => assert.fail('the upload was stored'),
      (err) => err,
    );
    assert.equal(code, grpc.status.INVALID_ARGUMENT);
    assert.equal(details, 'Expected first message to contain a FileInfo');
    const err = await download(store, `missing-${run}`).then(() => assert.fail('a download came back'), (e) => e);
    assert.equal(err.code, grpc.status.INTERNAL, err.message);
    assert.equal(err.details, 'file with given parameters not found');
    await fails(store, 'FindFileInfo', { id: `missing-${run}` }, grpc.status.NOT_FOUND, 'not found');
  });

  // grpc-js cancels an upload with an empty END_STREAM and then RST_STREAM a
  // write later; the upload ends there, the client told CANCELLED. Large
  // uploads on a channel that has just carried one, sent as the server takes
  // them (it writes them to the store as they come), cancelled part way.
  await t.test('uploads cancelled part way store nothing', async () => {
    const MiB = 1024 * 1024;
    const chunk = Buffer.alloc(64 * 1024, 0x63);
    const cancelled = [];
    for (let round = 0; round < 20; round++) {
      await upload(store, { filename: unique(`whole-${round}`), size: 8 * MiB }, crypto.randomBytes(8 * MiB));
      const filename = unique(`cancelled-${round}`);
      cancelled.push(filename);
      const sent = (4 + (round % 5)) * MiB;
      const { code } = await new Promise((resolve) => {
        const stream = store.StreamUploadedFile(deadline(), (err) => resolve(err || { code: grpc.status.OK }));
        let at = 0;
        const pump = () => {
          while (at < sent) {
            const msg = at === 0 ? { file_info: { filename, size: 16 * MiB }, chunk } : { chunk };
            at += chunk.length;
            if (!stream.write(msg)) {
              stream.once('drain', pump);
              return;
            }
          }
          stream.cancel();
        };
        pump();
      });
      assert.equal(code, grpc.status.CANCELLED, `round ${round}`);
    }
    // What the service would have stored is stored by now.
    await new Promise((resolve) => setTimeout(resolve, 500));
    for (const filename of cancelled)
      assert.deepEqual((await ok(store, 'FindFileInfos', { filter: { filename } })).file_infos || [], [], filename);
  });

  await t.test('LocateDevice climbs 30 parent chassis to the facility, and ends on a parent cycle', async () => {
    const facility = (await ok(store, 'CreateFacility', { facility: { name: unique('loc-fac') } })).facility;
    let chassis = (await ok(store, 'CreateChassis', { chassis: { name: unique('loc-top'), facility_id: facility.id } }))
      .chassis;
    let parent;
    for (let i = 1; i < 30; i++) {
      parent = chassis;
      chassis = (await ok(store, 'CreateChassis', { chassis: { name: unique(`loc-${i}`), parent_chassis_id: chassis.id } }))
        .chassis;
    }
    // The stored ancestry stops 20 levels above the parent (22 ids, the parent
    // last); the walk to the facility does not.
    assert.equal(chassis.ancestor_chassis_ids.length, 22);
    assert.equal(chassis.ancestor_chassis_ids[21], parent.id);
    const device = (await ok(store, 'CreateDevice', { device: { name: unique('loc-dev'), chassis_id: chassis.id } })).device;
    const located = await ok(store, 'LocateDevice', { id: device.id });
    assert.equal(located.device.id, device.id);
    assert.equal(located.chassis.id, chassis.id);
    assert.ok(located.facility, 'no facility found');
    assert.equal(located.facility.id, facility.id);
    await fails(store, 'LocateDevice', { id: `missing-${run}` }, grpc.status.NOT_FOUND, 'not found');

    // Two chassis that are each other's parent.
    const a = (await ok(store, 'CreateChassis', { chassis: { name: unique('cyc-a') } })).chassis;
    const b = (await ok(store, 'CreateChassis', { chassis: { name: unique('cyc-b'), parent_chassis_id: a.id } })).chassis;
    await ok(store, 'UpdateChassis', { chassis: { id: a.id, name: a.name, parent_chassis_id: b.id } });
    const inCycle = (await ok(store, 'CreateDevice', { device: { name: unique('cyc-dev'), chassis_id: a.id } })).device;
    const cycled = await ok(store, 'LocateDevice', { id: inCycle.id });
    assert.equal(cycled.chassis.id, a.id);
    assert.equal(cycled.facility, undefined);
    assert.deepEqual(await ok(store, 'Noop', {}), {});
  });
});
