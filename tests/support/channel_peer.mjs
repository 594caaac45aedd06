// A second, independent end of the sealed relay channel, written with Node's
// own crypto only, so that a mistake made the same way on both C++ ends cannot
// pass the tests. It speaks one JSON object per line on stdin/stdout.
//
// On start it prints {"publicKey": <base64 X9.63 signing key>, "id": <hex>}.
// The signing key is new, or the one given as base64 PKCS#8 in the first
// argument (a device that also signs in to the relay with it).
// Requests:
//   {"op":"hello", "peer", "endpoint", "peerEndpoint", "now", "pairingToken"?, "respondingTo"?}
//       -> {"hello": <greeting>}    (as responder the keys are ready at once)
//   {"op":"verify", "hello", "expectedKey"?, "pairingToken"?, "now"} -> {"ok": bool}
//   {"op":"accept", "hello", "expectedKey", "now"} -> {"ok": bool}
//   {"op":"seal", "plaintext"} -> {"envelope": {...}}
//   {"op":"open", "envelope"} -> {"plaintext"} or {"error"}
//   {"op":"binding"} -> {"binding": <base64>}
import crypto from 'node:crypto';
import readline from 'node:readline';

const LABEL_HELLO = 'halvix-channel-hello/v1.0';
const LABEL_A = 'halvix-key/initiator>1';
const LABEL_B = 'halvix-key/responder>1';
const ENDPOINTS = new Set(['desktop', 'chat', 'files']);

const b64 = (buf) => Buffer.from(buf).toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64');
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();
const b64url = (buf) => Buffer.from(buf).toString('base64url');

function publicKeyObject(raw) {
  if (raw.length !== 65 || raw[0] !== 4) throw new Error('bad key');
  return crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64url(raw.subarray(1, 33)), y: b64url(raw.subarray(33)) },
    format: 'jwk',
  });
}

// Compact JSON, keys in ascending byte order, every solidus escaped.
function canonical(value) {
  if (typeof value === 'string') return JSON.stringify(value).replaceAll('/', '\\/');
  if (typeof value === 'number') return String(value);
  const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + keys.map((k) => canonical(k) + ':' + canonical(value[k])).join(',') + '}';
}

function transcript(hello) {
  const body = { ...hello };
  delete body.pairingProof;
  delete body.signature;
  return Buffer.concat([Buffer.from(LABEL_HELLO, 'ascii'), Buffer.from(canonical(body), 'utf8')]);
}

function verify(hello, expectedKey, pairingToken, now) {
  try {
    if (hello.version !== 2) return false;
    const publicKey = unb64(hello.publicKey);
    if (hello.sender !== sha256(publicKey).toString('hex')) return false;
    if (!(Math.abs(now - hello.timestamp) < 120)) return false;
    if (!ENDPOINTS.has(hello.senderEndpoint) || !ENDPOINTS.has(hello.receiverEndpoint)) return false;
    if (!hello.signature) return false;
    const signed = transcript(hello);
    if (!crypto.verify('sha256', signed, publicKeyObject(publicKey), unb64(hello.signature))) return false;
    publicKeyObject(unb64(hello.ephemeralKey));
    if (expectedKey) return publicKey.equals(unb64(expectedKey));
    if (!pairingToken || !hello.pairingProof) return false;
    const proof = crypto.createHmac('sha256', Buffer.from(pairingToken, 'utf8')).update(signed).digest();
    return crypto.timingSafeEqual(proof, unb64(hello.pairingProof));
  } catch {
    return false;
  }
}

const signing = process.argv[2]
  ? (() => {
      const privateKey = crypto.createPrivateKey({ key: unb64(process.argv[2]), format: 'der', type: 'pkcs8' });
      return { privateKey, publicKey: crypto.createPublicKey(privateKey) };
    })()
  : crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
const jwk = signing.publicKey.export({ format: 'jwk' });
const signingRaw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);

let ephemeral = null;
let local = null;
let keys = null; // { send, receive, binding }
let sent = 0n;
let received = 0n;

function derive(initiatorHello, responderHello, peerEphemeral, initiator) {
  const secret = ephemeral.computeSecret(unb64(peerEphemeral));
  const binding = sha256(Buffer.concat([transcript(initiatorHello), transcript(responderHello)]));
  const a = Buffer.from(crypto.hkdfSync('sha256', secret, binding, Buffer.from(LABEL_A), 32));
  const b = Buffer.from(crypto.hkdfSync('sha256', secret, binding, Buffer.from(LABEL_B), 32));
  keys = initiator ? { send: a, receive: b, binding } : { send: b, receive: a, binding };
}

function nonce(sequence) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(sequence, 4);
  return n;
}

function makeHello(req) {
  ephemeral = crypto.createECDH('prime256v1');
  ephemeral.generateKeys();
  const hello = {
    version: 2,
    session: req.respondingTo ? req.respondingTo.session : crypto.randomUUID().toUpperCase(),
    sender: sha256(signingRaw).toString('hex'),
    receiver: req.peer,
    senderEndpoint: req.endpoint,
    receiverEndpoint: req.peerEndpoint,
    publicKey: b64(signingRaw),
    ephemeralKey: b64(ephemeral.getPublicKey()),
    timestamp: Math.trunc(req.now),
  };
  if (req.respondingTo) hello.replyTo = b64(sha256(transcript(req.respondingTo)));
  const signed = transcript(hello);
  hello.signature = b64(crypto.sign('sha256', signed, signing.privateKey));
  if (req.pairingToken) {
    hello.pairingProof = b64(crypto.createHmac('sha256', Buffer.from(req.pairingToken, 'utf8')).update(signed).digest());
  }
  local = hello;
  if (req.respondingTo) derive(req.respondingTo, hello, req.respondingTo.ephemeralKey, false);
  return { hello };
}

const handlers = {
  hello: makeHello,
  verify: (req) => ({ ok: verify(req.hello, req.expectedKey, req.pairingToken, req.now) }),
  accept: (req) => {
    const reply = req.hello;
    const fits = !keys && reply.session === local.session && reply.sender === local.receiver &&
      reply.receiver === local.sender && reply.senderEndpoint === local.receiverEndpoint &&
      reply.receiverEndpoint === local.senderEndpoint && reply.replyTo === b64(sha256(transcript(local)));
    if (!fits || !verify(reply, req.expectedKey, null, req.now)) return { ok: false };
    derive(local, reply, reply.ephemeralKey, true);
    return { ok: true };
  },
  seal: (req) => {
    sent += 1n;
    const cipher = crypto.createCipheriv('aes-256-gcm', keys.send, nonce(sent));
    cipher.setAAD(keys.binding);
    const body = Buffer.concat([cipher.update(unb64(req.plaintext)), cipher.final(), cipher.getAuthTag()]);
    return { envelope: { type: 'sealed', sequence: Number(sent), ciphertext: b64(body) } };
  },
  open: (req) => {
    const { envelope } = req;
    const sequence = BigInt(envelope.sequence);
    if (envelope.type !== 'sealed' || sequence !== received + 1n) return { error: 'Reconnect.' };
    const body = unb64(envelope.ciphertext);
    try {
      const decipher = crypto.createDecipheriv('aes-256-gcm', keys.receive, nonce(sequence));
      decipher.setAAD(keys.binding);
      decipher.setAuthTag(body.subarray(body.length - 16));
      const plaintext = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]);
      received = sequence;
      return { plaintext: b64(plaintext) };
    } catch {
      return { error: 'authentication failed' };
    }
  },
  binding: () => ({ binding: b64(keys.binding) }),
};

process.stdout.write(JSON.stringify({ publicKey: b64(signingRaw), id: sha256(signingRaw).toString('hex') }) + '\n');
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const req = JSON.parse(line);
  let answer;
  try {
    answer = handlers[req.op](req);
  } catch (e) {
    answer = { error: String(e.message ?? e) };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
});
