// The sealed relay channel written with Node's own crypto only, so that a
// mistake made the same way on both C++ ends cannot pass the tests: used as a
// process of its own by channel_peer.mjs, and in-process by the test devices.
import crypto from 'node:crypto';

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

function nonce(sequence) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(sequence, 4);
  return n;
}

// One end of one sealed channel with a P-256 signing key: its greeting, the
// checks of the other end's, and sealing and opening. Each operation takes a
// request object and gives the answer object of channel_peer.mjs.
export class ChannelEnd {
  // `signing`: a key pair from node:crypto; a new one when absent.
  constructor(signing = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' })) {
    this.signing = signing;
    const jwk = signing.publicKey.export({ format: 'jwk' });
    this.signingRaw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
    this.ephemeral = null;
    this.local = null;
    this.keys = null; // { send, receive, binding }
    this.sent = 0n;
    this.received = 0n;
  }

  get publicKey() {
    return b64(this.signingRaw);
  }

  get id() {
    return sha256(this.signingRaw).toString('hex');
  }

  // Answers one request {"op", ...}; a failure gives {"error"}.
  handle(req) {
    const op = {
      hello: () => this.hello(req),
      verify: () => ({ ok: verify(req.hello, req.expectedKey, req.pairingToken, req.now) }),
      accept: () => this.accept(req),
      seal: () => this.seal(req),
      open: () => this.open(req),
      binding: () => ({ binding: b64(this.keys.binding) }),
    }[req.op];
    if (!op) return { error: `unknown op ${req.op}` };
    try {
      return op();
    } catch (e) {
      return { error: String(e.message ?? e) };
    }
  }

  derive(initiatorHello, responderHello, peerEphemeral, initiator) {
    const secret = this.ephemeral.computeSecret(unb64(peerEphemeral));
    const binding = sha256(Buffer.concat([transcript(initiatorHello), transcript(responderHello)]));
    const a = Buffer.from(crypto.hkdfSync('sha256', secret, binding, Buffer.from(LABEL_A), 32));
    const b = Buffer.from(crypto.hkdfSync('sha256', secret, binding, Buffer.from(LABEL_B), 32));
    this.keys = initiator ? { send: a, receive: b, binding } : { send: b, receive: a, binding };
  }

  hello(req) {
    this.ephemeral = crypto.createECDH('prime256v1');
    this.ephemeral.generateKeys();
    const hello = {
      version: 2,
      session: req.respondingTo ? req.respondingTo.session : crypto.randomUUID().toUpperCase(),
      sender: this.id,
      receiver: req.peer,
      senderEndpoint: req.endpoint,
      receiverEndpoint: req.peerEndpoint,
      publicKey: this.publicKey,
      ephemeralKey: b64(this.ephemeral.getPublicKey()),
      timestamp: Math.trunc(req.now),
    };
    if (req.respondingTo) hello.replyTo = b64(sha256(transcript(req.respondingTo)));
    const signed = transcript(hello);
    hello.signature = b64(crypto.sign('sha256', signed, this.signing.privateKey));
    if (req.pairingToken) {
      hello.pairingProof = b64(crypto.createHmac('sha256', Buffer.from(req.pairingToken, 'utf8')).update(signed).digest());
    }
    this.local = hello;
    if (req.respondingTo) this.derive(req.respondingTo, hello, req.respondingTo.ephemeralKey, false);
    return { hello };
  }

  accept(req) {
    const reply = req.hello;
    const local = this.local;
    const fits = !this.keys && reply.session === local.session && reply.sender === local.receiver &&
      reply.receiver === local.sender && reply.senderEndpoint === local.receiverEndpoint &&
      reply.receiverEndpoint === local.senderEndpoint && reply.replyTo === b64(sha256(transcript(local)));
    if (!fits || !verify(reply, req.expectedKey, null, req.now)) return { ok: false };
    this.derive(local, reply, reply.ephemeralKey, true);
    return { ok: true };
  }

  seal(req) {
    this.sent += 1n;
    const cipher = crypto.createCipheriv('aes-256-gcm', this.keys.send, nonce(this.sent));
    cipher.setAAD(this.keys.binding);
    const body = Buffer.concat([cipher.update(unb64(req.plaintext)), cipher.final(), cipher.getAuthTag()]);
    return { envelope: { type: 'sealed', sequence: Number(this.sent), ciphertext: b64(body) } };
  }

  open(req) {
    const { envelope } = req;
    const sequence = BigInt(envelope.sequence);
    if (envelope.type !== 'sealed' || sequence !== this.received + 1n) return { error: 'Reconnect.' };
    const body = unb64(envelope.ciphertext);
    try {
      const decipher = crypto.createDecipheriv('aes-256-gcm', this.keys.receive, nonce(sequence));
      decipher.setAAD(this.keys.binding);
      decipher.setAuthTag(body.subarray(body.length - 16));
      const plaintext = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]);
      this.received = sequence;
      return { plaintext: b64(plaintext) };
    } catch {
      return { error: 'authentication failed' };
    }
  }
}
