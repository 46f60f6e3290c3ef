'use strict';
// BSON decoding into ordered documents. Documents become Maps so that field order survives
// exactly as sent (plain objects would move integer-like keys to the front); numbers keep their
// width as Int32 / Long / Double. Encoding is left to the bson package, which writes Maps in order.
const B = require('bson');

class BsonError extends Error {}

function cstring(buf, pos, end) {
  const zero = buf.indexOf(0, pos);
  if (zero < 0 || zero >= end) throw new BsonError('unterminated cstring');
  return [buf.toString('utf8', pos, zero), zero + 1];
}

function decodeDocument(buf, start = 0, asArray = false) {
  if (start + 5 > buf.length) throw new BsonError('document too short');
  const size = buf.readInt32LE(start);
  const end = start + size;
  if (size < 5 || end > buf.length || buf[end - 1] !== 0) throw new BsonError('invalid document size');
  const out = asArray ? [] : new Map();
  let pos = start + 4;
  while (pos < end - 1) {
    const type = buf[pos++];
    let name;
    [name, pos] = cstring(buf, pos, end);
    let value;
    switch (type) {
      case 0x01: value = new B.Double(buf.readDoubleLE(pos)); pos += 8; break;
      case 0x02: case 0x0D: case 0x0E: {
        const len = buf.readInt32LE(pos);
        if (len < 1 || pos + 4 + len > end) throw new BsonError('invalid string length');
        const s = buf.toString('utf8', pos + 4, pos + 4 + len - 1);
        value = type === 0x02 ? s : type === 0x0D ? new B.Code(s) : new B.BSONSymbol(s);
        pos += 4 + len;
        break;
      }
      case 0x03: case 0x04: {
        const len = buf.readInt32LE(pos);
        value = decodeDocument(buf, pos, type === 0x04);
        pos += len;
        break;
      }
      case 0x05: {
        const len = buf.readInt32LE(pos);
        const sub = buf[pos + 4];
        let data = buf.subarray(pos + 5, pos + 5 + len);
        if (pos + 5 + len > end) throw new BsonError('invalid binary length');
        if (sub === 2 && len >= 4) data = data.subarray(4);
        value = new B.Binary(Buffer.from(data), sub);
        pos += 5 + len;
        break;
      }
      case 0x06: value = null; break;
      case 0x07: value = new B.ObjectId(Buffer.from(buf.subarray(pos, pos + 12))); pos += 12; break;
      case 0x08: value = buf[pos] !== 0; pos += 1; break;
      case 0x09: value = new Date(Number(buf.readBigInt64LE(pos))); pos += 8; break;
      case 0x0A: value = null; break;
      case 0x0B: {
        let pattern, options;
        [pattern, pos] = cstring(buf, pos, end);
        [options, pos] = cstring(buf, pos, end);
        value = new B.BSONRegExp(pattern, options);
        break;
      }
      case 0x0F: {
        const total = buf.readInt32LE(pos);
        const len = buf.readInt32LE(pos + 4);
        const code = buf.toString('utf8', pos + 8, pos + 8 + len - 1);
        const scope = decodeDocument(buf, pos + 8 + len);
        value = new B.Code(code, Object.fromEntries(scope));
        pos += total;
        break;
      }
      case 0x10: value = new B.Int32(buf.readInt32LE(pos)); pos += 4; break;
      case 0x11: value = new B.Timestamp({ i: buf.readUInt32LE(pos), t: buf.readUInt32LE(pos + 4) }); pos += 8; break;
      case 0x12: value = B.Long.fromBigInt(buf.readBigInt64LE(pos)); pos += 8; break;
      case 0x13: value = new B.Decimal128(Buffer.from(buf.subarray(pos, pos + 16))); pos += 16; break;
      case 0xFF: value = new B.MinKey(); break;
      case 0x7F: value = new B.MaxKey(); break;
      default: throw new BsonError(`unsupported BSON type 0x${type.toString(16)}`);
    }
    if (pos > end) throw new BsonError('element overruns document');
    if (asArray) out.push(value); else out.set(name, value);
  }
  return out;
}

function encode(doc) {
  return B.serialize(doc, { checkKeys: false, ignoreUndefined: true });
}

function sizeOf(doc) {
  return B.calculateObjectSize(doc, { ignoreUndefined: true });
}

module.exports = { decodeDocument, encode, sizeOf, BsonError };
