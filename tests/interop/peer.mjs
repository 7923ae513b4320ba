// A standard libp2p node that the interop tests drive: one JSON command a
// line on standard input, one JSON answer a line on standard output with the
// command's id ({"id", "ok": true, ...} or {"id", "ok": false, "error"}),
// and unsolicited event lines ({"event": "message" | "peer:discovery", ...}).
// Commands run concurrently; answers come in the order they finish.
// Standard output carries nothing else: every log goes to standard error.
import { createInterface } from 'node:readline'
import { randomBytes, randomUUID } from 'node:crypto'
import { setMaxListeners } from 'node:events'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { RPC } from '@chainsafe/libp2p-gossipsub/message'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import {
  generateKeyPair, generateKeyPairFromSeed, privateKeyFromRaw, publicKeyFromProtobuf, publicKeyToProtobuf
} from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import { sha256 } from 'multiformats/hashes/sha2'
import * as raw from 'multiformats/codecs/raw'
import { decodeSetupMessage, encodeAnnounceMessage, encodeSetupMessage, signedBytes } from './setup_messages.mjs'

console.log = console.info = console.debug = console.error

const ECHO_PROTOCOL = '/velkarin/echo/1.0.0'
// Takes every byte and, at the writer's end, answers with how many in
// decimal: what the throughput runs of bench/p2p write to.
const SINK_PROTOCOL = '/velkarin/sink/1.0.0'
const MAX_SINK_BYTES = 2 ** 30
const DEFAULT_TIMEOUT_MS = 10_000
const MAX_ECHO_BYTES = 64 * 1024 * 1024
const MAX_ECHO_STREAMS = 256
const ECHO_CHUNK = 64 * 1024

let node
let nodeKey

function send (line) {
  process.stdout.write(JSON.stringify(line) + '\n')
}

function fromHex (text, what) {
  if (typeof text !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(text)) {
    throw new Error(`${what} is not hex`)
  }
  return Uint8Array.from(Buffer.from(text, 'hex'))
}

function toHex (bytes) {
  return Buffer.from(bytes).toString('hex')
}

// One signal serves every stream a command opens at once.
function signalOf (cmd) {
  const signal = AbortSignal.timeout(cmd.timeoutMs ?? DEFAULT_TIMEOUT_MS)
  setMaxListeners(Infinity, signal)
  return signal
}

function running () {
  if (node == null) throw new Error('the node is not started')
  return node
}

function service (name, option) {
  const s = running().services[name]
  if (s == null) throw new Error(`the node was started without ${option}`)
  return s
}

// The peer a command names: an address to dial, or a peer ID the node
// knows addresses for or is connected to.
function targetOf (cmd) {
  if (cmd.addr != null) return multiaddr(cmd.addr)
  if (cmd.peer != null) return peerIdFromString(cmd.peer)
  throw new Error('the command names neither addr nor peer')
}

// {type, private?}: the raw private key in hex (secp256k1: 32 bytes;
// Ed25519: the 32-byte seed, or seed and public key; RSA: PKCS#1 DER), or a
// fresh key of the type when there is none.
async function loadKey (spec) {
  const type = spec?.type ?? 'Ed25519'
  if (!['secp256k1', 'Ed25519', 'RSA'].includes(type)) throw new Error(`unknown key type ${type}`)
  if (spec?.private == null) return generateKeyPair(type)
  const bytes = fromHex(spec.private, 'private')
  const key = type === 'Ed25519' && bytes.length === 32
    ? await generateKeyPairFromSeed('Ed25519', bytes)
    : privateKeyFromRaw(bytes)
  if (key.type !== type) throw new Error(`the private key is ${key.type}, not ${type}`)
  return key
}

async function keyinfo (cmd) {
  const key = await loadKey(cmd)
  const answer = {
    type: key.type,
    private: toHex(key.raw),
    publicKey: toHex(publicKeyToProtobuf(key.publicKey)),
    peerId: peerIdFromPrivateKey(key).toString()
  }
  if (cmd.message != null) answer.signature = toHex(await key.sign(fromHex(cmd.message, 'message')))
  return answer
}

async function verify (cmd) {
  const key = publicKeyFromProtobuf(fromHex(cmd.publicKey, 'publicKey'))
  const valid = await key.verify(fromHex(cmd.message, 'message'), fromHex(cmd.signature, 'signature'))
  return { valid }
}

// Echoes every byte back; the write side closes when the reader's ends.
async function echoHandler ({ stream }) {
  try {
    await stream.sink(stream.source)
  } catch (err) {
    console.error('echo stream failed:', err.message)
    stream.abort(err)
  }
}

async function sinkHandler ({ stream }) {
  try {
    let received = 0
    for await (const chunk of stream.source) received += chunk.byteLength
    await stream.sink([new TextEncoder().encode(String(received))])
  } catch (err) {
    console.error('sink stream failed:', err.message)
    stream.abort(err)
  }
}

// Wall-clock milliseconds, with the fraction, on the same clock as the
// other processes of the host.
function wallMs () {
  return performance.timeOrigin + performance.now()
}

function servicesOf (cmd) {
  const services = { identify: identify(), ping: ping() }
  if (cmd.gossip === true) {
    services.pubsub = gossipsub({ globalSignaturePolicy: 'StrictSign', emitSelf: true, allowPublishToZeroTopicPeers: true })
  }
  if (cmd.dht != null) {
    if (!['client', 'server'].includes(cmd.dht.mode)) throw new Error(`unknown dht mode ${cmd.dht.mode}`)
    // The default mapper drops loopback and private addresses, which are
    // the only ones the tests have.
    services.dht = kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: cmd.dht.mode === 'client', peerInfoMapper: passthroughMapper })
  }
  return services
}

// Finds peers and reports them; dialling them is the test's choice.
function discoveryOf (cmd) {
  if (cmd.mdns == null) return []
  if (cmd.mdns.interface != null) throw new Error('mdns cannot be bound to one interface; run the peer in its own namespace')
  return [mdns({ serviceTag: 'velkarin.local', interval: cmd.mdns.intervalMs })]
}

function forwardEvents (started) {
  started.addEventListener('peer:discovery', (evt) => {
    send({ event: 'peer:discovery', peer: evt.detail.id.toString(), addrs: evt.detail.multiaddrs.map(String) })
  })
  started.services.pubsub?.addEventListener('gossipsub:message', (evt) => {
    const { msg, propagationSource } = evt.detail
    send({
      event: 'message',
      topic: msg.topic,
      from: msg.from?.toString() ?? null,
      data: toHex(msg.data),
      forwarder: propagationSource?.toString() ?? null,
      receivedAt: wallMs()
    })
  })
}

// Dials each bootstrap address; the DHT takes the peers into its table once
// identify has shown they speak its protocol.
async function bootstrap (started, addrs) {
  const reached = []
  const failed = []
  for (const addr of addrs ?? []) {
    try {
      const connection = await started.dial(multiaddr(addr), { signal: AbortSignal.timeout(DEFAULT_TIMEOUT_MS) })
      reached.push(connection.remotePeer.toString())
    } catch (err) {
      failed.push({ addr, error: err.message })
    }
  }
  return { reached, failed }
}

async function start (cmd) {
  if (node != null) throw new Error('the node is started already')
  const privateKey = await loadKey(cmd.key)
  const created = await createLibp2p({
    privateKey,
    addresses: { listen: cmd.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    peerDiscovery: discoveryOf(cmd),
    services: servicesOf(cmd),
    // Tests open many connections from the one loopback address in a row.
    connectionManager: { inboundConnectionThreshold: 1000 }
  })
  node = created
  nodeKey = privateKey
  forwardEvents(created)
  await created.handle(ECHO_PROTOCOL, echoHandler, { maxInboundStreams: MAX_ECHO_STREAMS })
  await created.handle(SINK_PROTOCOL, sinkHandler)
  const answer = { peerId: created.peerId.toString(), addrs: created.getMultiaddrs().map(String) }
  if (cmd.dht?.bootstrap != null) answer.bootstrap = await bootstrap(created, cmd.dht.bootstrap)
  return answer
}

async function stop () {
  const stopping = running()
  node = undefined
  nodeKey = undefined
  await stopping.stop()
  return {}
}

async function dial (cmd) {
  const connection = await running().dial(targetOf(cmd), { signal: signalOf(cmd) })
  return connectionInfo(connection)
}

async function hangup (cmd) {
  await running().hangUp(targetOf(cmd), { signal: signalOf(cmd) })
  return {}
}

function connectionInfo (c) {
  return {
    peer: c.remotePeer.toString(),
    remoteAddr: c.remoteAddr.toString(),
    direction: c.direction,
    status: c.status,
    encryption: c.encryption ?? null,
    multiplexer: c.multiplexer ?? null,
    streams: c.streams.map((s) => s.protocol ?? null)
  }
}

async function identifyPeer (cmd) {
  const connection = await running().dial(targetOf(cmd), { signal: signalOf(cmd) })
  const result = await service('identify', 'identify').identify(connection, { signal: signalOf(cmd) })
  return {
    peer: result.peerId.toString(),
    protocols: result.protocols,
    agentVersion: result.agentVersion ?? null,
    protocolVersion: result.protocolVersion ?? null,
    listenAddrs: result.listenAddrs.map(String),
    observedAddr: result.observedAddr?.toString() ?? null,
    publicKey: result.publicKey != null ? toHex(result.publicKey) : null
  }
}

async function pingPeer (cmd) {
  const count = cmd.count ?? 1
  if (!Number.isInteger(count) || count < 1 || count > 1000) throw new Error('count must be 1 to 1000')
  const rtts = []
  for (let i = 0; i < count; i++) {
    rtts.push(await service('ping', 'ping').ping(targetOf(cmd), { signal: signalOf(cmd) }))
  }
  return { rtts }
}

function echoPayload (cmd) {
  if (cmd.hex != null) return fromHex(cmd.hex, 'hex')
  const size = cmd.size
  if (!Number.isInteger(size) || size < 0 || size > MAX_ECHO_BYTES) throw new Error(`size must be 0 to ${MAX_ECHO_BYTES}`)
  return Uint8Array.from(randomBytes(size))
}

async function * chunksOf (payload) {
  for (let at = 0; at < payload.length; at += ECHO_CHUNK) yield payload.subarray(at, at + ECHO_CHUNK)
}

async function echoOnce (target, payload, signal) {
  const stream = await running().dialProtocol(target, ECHO_PROTOCOL, { signal, maxOutboundStreams: MAX_ECHO_STREAMS })
  const received = []
  const reading = (async () => {
    for await (const chunk of stream.source) received.push(chunk.subarray())
  })()
  await Promise.all([stream.sink(chunksOf(payload)), reading])
  await stream.close()
  const back = Buffer.concat(received)
  return { sent: payload.length, received: back.length, intact: Buffer.compare(back, payload) === 0 }
}

// Sends the bytes on each of `streams` streams at once and reads them back.
async function echo (cmd) {
  const payload = echoPayload(cmd)
  const streams = cmd.streams ?? 1
  if (!Number.isInteger(streams) || streams < 1 || streams > MAX_ECHO_STREAMS) {
    throw new Error(`streams must be 1 to ${MAX_ECHO_STREAMS}`)
  }
  const target = targetOf(cmd)
  const signal = signalOf(cmd)
  const results = await Promise.all(Array.from({ length: streams }, () => echoOnce(target, payload, signal)))
  return { intact: results.every((r) => r.intact), streams: results }
}

function topicOf (cmd) {
  if (typeof cmd.topic !== 'string' || cmd.topic === '') throw new Error('topic missing')
  return cmd.topic
}

async function subscribe (cmd) {
  service('pubsub', 'gossip').subscribe(topicOf(cmd))
  return {}
}

async function unsubscribe (cmd) {
  service('pubsub', 'gossip').unsubscribe(topicOf(cmd))
  return {}
}

// sentAt: the wall-clock time just before the message went to the router.
async function publish (cmd) {
  const pubsub = service('pubsub', 'gossip')
  const sentAt = wallMs()
  const result = await pubsub.publish(topicOf(cmd), fromHex(cmd.data ?? '', 'data'))
  return { recipients: result.recipients.map(String), sentAt }
}

// Who is known to be subscribed to the topic and who is in its mesh, so a
// test can wait until a subscription has spread before it publishes.
async function subscribers (cmd) {
  const pubsub = service('pubsub', 'gossip')
  const topic = topicOf(cmd)
  return { subscribers: pubsub.getSubscribers(topic).map(String), mesh: pubsub.getMeshPeers(topic) }
}

const MESHSUB_PROTOCOL = '/meshsub/1.1.0'
const SIGN_PREFIX = new TextEncoder().encode('libp2p-pubsub:')

function uvarint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80)
    n = Math.floor(n / 128)
  }
  out.push(n)
  return Uint8Array.from(out)
}

function lengthPrefixed (bytes) {
  return Buffer.concat([uvarint(bytes.length), bytes])
}

// A message of this node signed as StrictSign wants, or spoilt after
// signing: "signature" alters a byte of the signature, "signer" signs with
// another key than the one `from` names.
async function rawMessage (topic, spec) {
  const spoil = spec.spoil ?? 'none'
  if (!['none', 'signature', 'signer'].includes(spoil)) throw new Error(`unknown spoil ${spoil}`)
  const message = {
    from: running().peerId.toMultihash().bytes,
    data: fromHex(spec.data ?? '', 'data'),
    seqno: Uint8Array.from(randomBytes(8)),
    topic
  }
  const signer = spoil === 'signer' ? await generateKeyPair(nodeKey.type) : nodeKey
  const signature = await signer.sign(Buffer.concat([SIGN_PREFIX, RPC.Message.encode(message)]))
  message.signature = Uint8Array.from(signature)
  if (spoil === 'signature') message.signature[message.signature.length - 1] ^= 1
  return message
}

// Writes messages of this node, each in an RPC of its own, on a new
// publish/subscribe stream to the peer in the order given, bypassing the
// router, so a test can send what a sound node never would; then ends the
// stream. The peer's router takes the new stream as this node's.
async function publishRaw (cmd) {
  const topic = topicOf(cmd)
  if (!Array.isArray(cmd.messages) || cmd.messages.length === 0) throw new Error('messages missing')
  const frames = []
  for (const spec of cmd.messages) {
    frames.push(lengthPrefixed(RPC.encode({ subscriptions: [], messages: [await rawMessage(topic, spec)] })))
  }
  const stream = await running().dialProtocol(targetOf(cmd), MESHSUB_PROTOCOL, { signal: signalOf(cmd) })
  await stream.sink((async function * () { yield * frames })())
  await stream.close()
  return { sent: frames.length }
}

// CIDv1, raw codec, of the SHA-256 of the name's UTF-8 bytes.
async function namespaceCid (cmd) {
  if (typeof cmd.namespace !== 'string') throw new Error('namespace missing')
  return CID.createV1(raw.code, await sha256.digest(new TextEncoder().encode(cmd.namespace)))
}

async function provide (cmd) {
  service('dht', 'dht')
  const cid = await namespaceCid(cmd)
  await running().contentRouting.provide(cid, { signal: signalOf(cmd) })
  return { cid: cid.toString() }
}

// Collects providers until the query ends or its time is up.
async function findProviders (cmd) {
  service('dht', 'dht')
  const cid = await namespaceCid(cmd)
  const signal = signalOf(cmd)
  const found = new Map()
  try {
    for await (const p of running().contentRouting.findProviders(cid, { signal })) {
      found.set(p.id.toString(), { peer: p.id.toString(), addrs: [...new Set(p.multiaddrs.map(String))] })
    }
  } catch (err) {
    if (!signal.aborted) throw err
  }
  return { cid: cid.toString(), providers: [...found.values()] }
}

// With useCache false the node asks the network even when it knows the
// peer already.
async function findPeer (cmd) {
  service('dht', 'dht')
  const options = { signal: signalOf(cmd), useCache: cmd.useCache ?? true }
  const info = await running().peerRouting.findPeer(peerIdFromString(cmd.peer), options)
  return { peer: info.id.toString(), addrs: info.multiaddrs.map(String) }
}

// The peers of the DHT's routing table, so a test can wait until it has
// taken a peer in before it asks the network.
async function routingTable () {
  const table = service('dht', 'dht').routingTable
  return { peers: [...table.kb.toIterable()].map((contact) => contact.peerId.toString()) }
}

async function peers () {
  return { peers: running().getPeers().map(String) }
}

async function connections () {
  return { connections: running().getConnections().map(connectionInfo) }
}

// --- the measurements of bench/p2p, each timed here -----------------------

function countOf (cmd, max) {
  const count = cmd.count ?? 1
  if (!Number.isInteger(count) || count < 1 || count > max) throw new Error(`count must be 1 to ${max}`)
  return count
}

// Writes size bytes on one sink stream; the time runs until the sink has
// answered that it took them all.
async function sendBytes (cmd) {
  const size = cmd.size
  if (!Number.isInteger(size) || size < 1 || size > MAX_SINK_BYTES) throw new Error(`size must be 1 to ${MAX_SINK_BYTES}`)
  const chunk = Uint8Array.from(randomBytes(ECHO_CHUNK))
  const began = performance.now()
  const stream = await running().dialProtocol(targetOf(cmd), SINK_PROTOCOL, { signal: signalOf(cmd) })
  const reading = (async () => {
    let text = ''
    for await (const c of stream.source) text += Buffer.from(c.subarray()).toString()
    return Number(text)
  })()
  await stream.sink((async function * () {
    for (let at = 0; at < size; at += ECHO_CHUNK) yield chunk.subarray(0, Math.min(ECHO_CHUNK, size - at))
  })())
  const received = await reading
  const elapsedMs = performance.now() - began
  await stream.close()
  return { received, elapsedMs }
}

// count streams to the peer's echo, `concurrency` at a time: each opened,
// given size bytes, ended, read back to its end and closed.
async function echoRounds (cmd) {
  const count = countOf(cmd, 1_000_000)
  const concurrency = cmd.concurrency ?? 1
  if (!Number.isInteger(concurrency) || concurrency < 1 || concurrency > MAX_ECHO_STREAMS) {
    throw new Error(`concurrency must be 1 to ${MAX_ECHO_STREAMS}`)
  }
  const payload = Uint8Array.from(randomBytes(cmd.size ?? 200))
  const target = targetOf(cmd)
  const signal = signalOf(cmd)
  let next = 0
  let failed = 0
  const worker = async () => {
    while (next < count) {
      next++
      const done = await echoOnce(target, payload, signal)
      if (!done.intact) failed++
    }
  }
  const began = performance.now()
  await Promise.all(Array.from({ length: concurrency }, worker))
  return { elapsedMs: performance.now() - began, failed }
}

// count connections to the address in turn, each dialled (TCP, Noise,
// yamux) and hung up.
async function handshakes (cmd) {
  const count = countOf(cmd, 100_000)
  const addr = multiaddr(cmd.addr)
  const began = performance.now()
  for (let i = 0; i < count; i++) {
    const connection = await running().dial(addr, { signal: signalOf(cmd), force: true })
    await connection.close()
  }
  return { elapsedMs: performance.now() - began }
}

// --- the mesh's set-up messages -------------------------------------------

const SETUP_PROTOCOLS = {
  req: '/velkarin/setup_req/1.0.1',
  resp: '/velkarin/setup_resp/1.0.1',
  ack: '/velkarin/setup_ack/1.0.1'
}
const REQUEST_KEEPALIVE = 6
const RESPONSE_KEEPALIVE = 7
const MAX_SETUP_BYTES = 64 * 1024

// The JSON form of a message: bytes fields in hex.
function setupToJson (m) {
  const json = { ...m, srcip: m.srcip.map(toHex), clockid: toHex(m.clockid) }
  if (m.messageData != null) {
    json.messageData = { ...m.messageData, nodePubKey: toHex(m.messageData.nodePubKey), sign: toHex(m.messageData.sign) }
  }
  return json
}

function setupFromJson (json) {
  const m = { ...json }
  if (json.srcip != null) m.srcip = json.srcip.map((ip) => fromHex(ip, 'srcip'))
  if (json.clockid != null) m.clockid = fromHex(json.clockid, 'clockid')
  return m
}

// This node's header; id as given (empty when none).
function ownHeader (id) {
  return {
    clientVersion: 'setup-announce/1.0.1',
    timestamp: Math.floor(Date.now() / 1000),
    id: id ?? '',
    gossip: false,
    nodeId: running().peerId.toString(),
    nodePubKey: publicKeyToProtobuf(nodeKey.publicKey),
    sign: new Uint8Array(0)
  }
}

// The message signed by this node's key, encoded (as a set-up message
// unless another encoder is given); "signature" spoils a byte of the
// signature after signing.
async function signSetup (m, spoil = 'none', encode = encodeSetupMessage) {
  if (!['none', 'signature'].includes(spoil)) throw new Error(`unknown spoil ${spoil}`)
  const sign = Uint8Array.from(await nodeKey.sign(signedBytes(m, encode)))
  if (spoil === 'signature') sign[sign.length - 1] ^= 1
  return encode({ ...m, messageData: { ...m.messageData, sign } })
}

// What a receiver checks: the key names nodeId, nodeId is who sent it (when
// known), and the signature covers the message with sign empty.
async function setupGenuine (m, from) {
  const h = m.messageData
  if (h == null) return false
  try {
    const key = publicKeyFromProtobuf(h.nodePubKey)
    const id = peerIdFromPublicKey(key).toString()
    if (id !== h.nodeId || (from != null && id !== from)) return false
    return await key.verify(signedBytes(m), h.sign)
  } catch {
    return false
  }
}

async function readAll (source) {
  const chunks = []
  let size = 0
  for await (const chunk of source) {
    size += chunk.byteLength
    if (size > MAX_SETUP_BYTES) throw new Error('set-up stream too long')
    chunks.push(chunk.subarray())
  }
  return Buffer.concat(chunks)
}

async function writeSetup (peer, protocol, bytes, signal) {
  const stream = await running().dialProtocol(peer, SETUP_PROTOCOLS[protocol], { signal })
  await stream.sink([bytes])
  await stream.close()
}

// How this node answers keepalive requests: the port number it puts, or
// null while it stays silent.
let keepalivePort = null

async function answerKeepalive (peer) {
  const m = {
    messageData: ownHeader(''),
    cmd: RESPONSE_KEEPALIVE,
    portid: keepalivePort,
    upstreamQuality: { rootDistance: 1e9, capabilities: [] },
    active: true,
    reputationscore: -1
  }
  await writeSetup(peer, 'resp', await signSetup(m), AbortSignal.timeout(DEFAULT_TIMEOUT_MS))
}

function setupHandler (protocol) {
  return async ({ stream, connection }) => {
    try {
      const bytes = await readAll(stream.source)
      await stream.close()
      const from = connection.remotePeer.toString()
      const m = decodeSetupMessage(bytes)
      const genuine = await setupGenuine(m, from)
      send({ event: 'setup', protocol, from, genuine, message: setupToJson(m), receivedAt: wallMs() })
      if (genuine && m.cmd === REQUEST_KEEPALIVE && keepalivePort != null) await answerKeepalive(connection.remotePeer)
    } catch (err) {
      console.error('set-up stream failed:', err.message)
      stream.abort(err)
    }
  }
}

// Takes set-up messages on the three protocols, each reported as a
// "setup" event; with `keepalivePort`, answers keepalive requests.
async function setupListen (cmd) {
  if (nodeKey.type !== 'secp256k1' && nodeKey.type !== 'Ed25519') throw new Error('mesh nodes sign with secp256k1 or Ed25519')
  for (const [name, id] of Object.entries(SETUP_PROTOCOLS)) await running().handle(id, setupHandler(name), { force: true })
  keepalivePort = cmd.keepalivePort ?? null
  return {}
}

// keepalivePort null: keepalive requests go unanswered from now on.
async function setupKeepalive (cmd) {
  keepalivePort = cmd.keepalivePort ?? null
  return {}
}

// Sends one message, given without header, with this node's header (its
// id `messageId`, or a fresh UUID with `newId`), signed.
async function setupSend (cmd) {
  if (!Object.hasOwn(SETUP_PROTOCOLS, cmd.protocol)) throw new Error(`unknown protocol ${cmd.protocol}`)
  const id = cmd.newId === true ? randomUUID() : cmd.messageId
  const m = { ...setupFromJson(cmd.message ?? {}), messageData: ownHeader(id) }
  const bytes = await signSetup(m, cmd.spoil)
  await writeSetup(targetOf(cmd), cmd.protocol, bytes, signalOf(cmd))
  return { messageId: m.messageData.id, bytes: toHex(bytes) }
}

const ANNOUNCEMENT_TOPIC = 'announcement'

// Publishes a capacity announcement of this node on the mesh's topic,
// with a fresh UUID in its header, signed (or spoilt as setupSend spoils):
// seatsAvailable, upstreamQuality and domainMinimumScores as given.
async function announce (cmd) {
  const pubsub = service('pubsub', 'gossip')
  const m = {
    messageData: ownHeader(randomUUID()),
    seatsAvailable: cmd.seatsAvailable ?? 0,
    upstreamQuality: cmd.upstreamQuality ?? null,
    domainMinimumScores: cmd.domainMinimumScores ?? []
  }
  const bytes = await signSetup(m, cmd.spoil, encodeAnnounceMessage)
  const result = await pubsub.publish(ANNOUNCEMENT_TOPIC, bytes)
  return { messageId: m.messageData.id, bytes: toHex(bytes), recipients: result.recipients.map(String) }
}

// The time of `count` rounds of building, signing and encoding a
// REQUEST_KEEPALIVE, and of `count` rounds of decoding and authenticating
// one, as bench/mesh_messages measures them here.
async function setupBench (cmd) {
  const count = countOf(cmd, 10_000_000)
  const quality = { rootDistance: 1.5, capabilities: [{ capabilityType: 'utcsource', parameters: 'direct' }] }
  let bytes
  let began = performance.now()
  for (let i = 0; i < count; i++) {
    bytes = await signSetup({ messageData: ownHeader(''), cmd: REQUEST_KEEPALIVE, portid: 1001, upstreamQuality: quality })
  }
  const signMs = performance.now() - began
  let genuine = 0
  const from = running().peerId.toString()
  began = performance.now()
  for (let i = 0; i < count; i++) {
    if (await setupGenuine(decodeSetupMessage(bytes), from)) genuine++
  }
  return { signMs, verifyMs: performance.now() - began, genuine }
}

const commands = {
  keyinfo,
  verify,
  start,
  stop,
  dial,
  hangup,
  peers,
  connections,
  identify: identifyPeer,
  ping: pingPeer,
  echo,
  subscribe,
  unsubscribe,
  publish,
  publishRaw,
  subscribers,
  provide,
  findProviders,
  findPeer,
  routingTable,
  sendBytes,
  echoRounds,
  handshakes,
  setupListen,
  setupKeepalive,
  setupSend,
  setupBench,
  announce
}

async function run (line) {
  let cmd
  try {
    cmd = JSON.parse(line)
  } catch (err) {
    send({ id: null, ok: false, error: `not JSON: ${err.message}` })
    return
  }
  const id = cmd?.id ?? null
  try {
    const handler = Object.hasOwn(commands, cmd?.cmd) ? commands[cmd.cmd] : undefined
    if (handler == null) throw new Error(`unknown command ${cmd?.cmd}`)
    send({ id, ok: true, ...(await handler(cmd)) })
  } catch (err) {
    send({ id, ok: false, error: err?.message ?? String(err) })
  }
}

let ending = false
async function end () {
  if (ending) return
  ending = true
  try {
    await node?.stop()
  } catch (err) {
    console.error('stopping the node failed:', err.message)
  }
  process.exit(0)
}

// A misbehaving remote must not take the peer down: report and go on.
process.on('unhandledRejection', (err) => console.error('unhandled rejection:', err))
process.on('uncaughtException', (err) => console.error('uncaught exception:', err))
process.on('SIGTERM', end)
process.on('SIGINT', end)

const input = createInterface({ input: process.stdin, crlfDelay: Infinity })
input.on('line', (line) => {
  if (line.trim() !== '') run(line)
})
input.on('close', end)
