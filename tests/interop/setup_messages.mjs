// The mesh's set-up messages (PTPSetupPeerMessage and its parts) encoded
// and decoded by hand, field by field, as proto3 does: fields in number
// order, defaults left out, repeated scalars packed. A message is a plain
// object; bytes fields are Uint8Arrays, clockid is the 8 identity bytes in
// their order (the wire's fixed64 is their little-endian reading).

const VARINT = 0
const FIXED64 = 1
const LENGTH = 2
const FIXED32 = 5

function varint (value) {
  let n = BigInt.asUintN(64, BigInt(value))
  const out = []
  while (n >= 0x80n) {
    out.push(Number(n & 0x7fn) | 0x80)
    n >>= 7n
  }
  out.push(Number(n))
  return out
}

class Writer {
  constructor () { this.parts = [] }
  push (bytes) { this.parts.push(Uint8Array.from(bytes)) }
  key (no, type) { this.push(varint((no << 3) | type)) }
  uint (no, value) {
    if (value == null || BigInt(value) === 0n) return
    this.key(no, VARINT)
    this.push(varint(value))
  }
  bool (no, value) { if (value === true) this.uint(no, 1) }
  bytes (no, value) {
    if (value == null || value.length === 0) return
    this.key(no, LENGTH)
    this.push(varint(value.length))
    this.push(value)
  }
  string (no, value) { if (value) this.bytes(no, new TextEncoder().encode(value)) }
  message (no, bytes) {
    if (bytes == null) return
    this.key(no, LENGTH)
    this.push(varint(bytes.length))
    this.push(bytes)
  }
  float (no, value) {
    if (value == null) return
    const b = new Uint8Array(4)
    new DataView(b.buffer).setFloat32(0, value, true)
    if (b.every((x) => x === 0)) return
    this.key(no, FIXED32)
    this.push(b)
  }
  fixed64 (no, bytes) {
    if (bytes == null || bytes.every((x) => x === 0)) return
    if (bytes.length !== 8) throw new Error('clockid must be 8 bytes')
    this.key(no, FIXED64)
    this.push(bytes)
  }
  packed (no, values) {
    if (values == null || values.length === 0) return
    this.message(no, Uint8Array.from(values.flatMap((v) => varint(v))))
  }
  done () { return Buffer.concat(this.parts) }
}

function encodeHeader (h) {
  const w = new Writer()
  w.string(1, h.clientVersion)
  w.uint(2, h.timestamp)
  w.string(3, h.id)
  w.bool(4, h.gossip)
  w.string(5, h.nodeId)
  w.bytes(6, h.nodePubKey)
  w.bytes(7, h.sign)
  return w.done()
}

function encodeQuality (q) {
  const w = new Writer()
  w.float(1, q.rootDistance)
  for (const c of q.capabilities ?? []) {
    const cw = new Writer()
    cw.string(1, c.capabilityType)
    cw.string(2, c.parameters)
    w.message(2, cw.done())
  }
  return w.done()
}

export function encodeSetupMessage (m) {
  const w = new Writer()
  if (m.messageData != null) w.message(1, encodeHeader(m.messageData))
  w.uint(2, m.cmd)
  w.packed(3, m.domain)
  // An empty element is still an element of a repeated field.
  for (const ip of m.srcip ?? []) w.message(4, ip)
  w.fixed64(5, m.clockid)
  w.uint(6, m.portid)
  if (m.upstreamQuality != null) w.message(7, encodeQuality(m.upstreamQuality))
  w.uint(8, m.preferencescore)
  w.bool(9, m.active)
  w.float(10, m.reputationscore)
  w.string(11, m.friendlyName)
  return w.done()
}

// A capacity announcement (PTPSetupCapacityAnnounceMessage): seatsAvailable,
// upstreamQuality and domainMinimumScores ({domain, minimumScore}).
export function encodeAnnounceMessage (m) {
  const w = new Writer()
  if (m.messageData != null) w.message(1, encodeHeader(m.messageData))
  w.uint(2, m.seatsAvailable)
  if (m.upstreamQuality != null) w.message(3, encodeQuality(m.upstreamQuality))
  for (const d of m.domainMinimumScores ?? []) {
    const dw = new Writer()
    dw.uint(1, d.domain)
    dw.uint(2, d.minimumScore)
    w.message(4, dw.done())
  }
  return w.done()
}

// field number -> list of [wire type, value]: varints as BigInt, fixed
// and length-delimited values as their bytes.
// The varint at bytes[at] and where the next value starts.
function varintAt (bytes, at) {
  let n = 0n
  for (let shift = 0n; ; shift += 7n) {
    if (at >= bytes.length || shift > 63n) throw new Error('truncated varint')
    const b = bytes[at++]
    n |= BigInt(b & 0x7f) << shift
    if ((b & 0x80) === 0) return [n, at]
  }
}

function fields (bytes) {
  const out = new Map()
  let at = 0
  const readVarint = () => {
    const [n, next] = varintAt(bytes, at)
    at = next
    return n
  }
  const take = (n) => {
    if (at + n > bytes.length) throw new Error('field beyond the end')
    const v = bytes.subarray(at, at + n)
    at += n
    return v
  }
  while (at < bytes.length) {
    const key = Number(readVarint())
    const no = key >> 3
    const type = key & 7
    let value
    if (type === VARINT) value = readVarint()
    else if (type === FIXED64) value = take(8)
    else if (type === LENGTH) value = take(Number(readVarint()))
    else if (type === FIXED32) value = take(4)
    else throw new Error(`wire type ${type}`)
    if (!out.has(no)) out.set(no, [])
    out.get(no).push([type, value])
  }
  return out
}

const text = (b) => new TextDecoder().decode(b)
const float = (b) => new DataView(b.buffer, b.byteOffset, 4).getFloat32(0, true)

function decodeHeader (bytes) {
  const f = fields(bytes)
  const last = (no) => f.get(no)?.at(-1)?.[1]
  return {
    clientVersion: last(1) != null ? text(last(1)) : '',
    timestamp: Number(BigInt.asIntN(64, last(2) ?? 0n)),
    id: last(3) != null ? text(last(3)) : '',
    gossip: (last(4) ?? 0n) !== 0n,
    nodeId: last(5) != null ? text(last(5)) : '',
    nodePubKey: Uint8Array.from(last(6) ?? []),
    sign: Uint8Array.from(last(7) ?? [])
  }
}

function decodeQuality (bytes) {
  const f = fields(bytes)
  const capabilities = (f.get(2) ?? []).map(([, b]) => {
    const c = fields(b)
    return { capabilityType: text(c.get(1)?.at(-1)?.[1] ?? []), parameters: text(c.get(2)?.at(-1)?.[1] ?? []) }
  })
  const distance = f.get(1)?.at(-1)?.[1]
  return { rootDistance: distance != null ? float(distance) : 0, capabilities }
}

function packedValues (list) {
  const values = []
  for (const [type, value] of list ?? []) {
    if (type === VARINT) {
      values.push(Number(BigInt.asUintN(32, value)))
      continue
    }
    for (let at = 0; at < value.length;) {
      const [n, next] = varintAt(value, at)
      values.push(Number(BigInt.asUintN(32, n)))
      at = next
    }
  }
  return values
}

export function decodeSetupMessage (bytes) {
  const f = fields(bytes)
  const last = (no) => f.get(no)?.at(-1)?.[1]
  const header = last(1)
  const quality = last(7)
  return {
    messageData: header != null ? decodeHeader(header) : null,
    cmd: Number(BigInt.asUintN(32, last(2) ?? 0n)),
    domain: packedValues(f.get(3)),
    srcip: (f.get(4) ?? []).map(([, b]) => Uint8Array.from(b)),
    clockid: Uint8Array.from(last(5) ?? new Uint8Array(8)),
    portid: Number(BigInt.asUintN(32, last(6) ?? 0n)),
    upstreamQuality: quality != null ? decodeQuality(quality) : null,
    preferencescore: Number(BigInt.asIntN(64, last(8) ?? 0n)),
    active: (last(9) ?? 0n) !== 0n,
    reputationscore: last(10) != null ? float(last(10)) : 0,
    friendlyName: last(11) != null ? text(last(11)) : ''
  }
}

// The bytes a message's signature covers: the message with sign empty,
// encoded as a set-up message or by the encoder given.
export function signedBytes (m, encode = encodeSetupMessage) {
  return encode({ ...m, messageData: { ...m.messageData, sign: new Uint8Array(0) } })
}
