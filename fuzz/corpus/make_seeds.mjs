// Writes the seed inputs of the fuzz targets that need valid keys, digests or
// links, which are tedious to write by hand. Run once with Node; the output
// is kept in the tree.  node fuzz/corpus/make_seeds.mjs
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const write = (target, name, text) => {
  fs.mkdirSync(path.join(here, target), { recursive: true });
  fs.writeFileSync(path.join(here, target, name), text);
};
const rawKey = () => {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return ecdh.getPublicKey();
};
const id = (key) => crypto.createHash('sha256').update(key).digest('hex');
const b64 = (b) => Buffer.from(b).toString('base64');

const hostKey = rawKey();
const host = { id: id(hostKey), name: 'Studio', hardwareModel: 'Desktop', publicKey: b64(hostKey), hostID: id(hostKey), role: 'host' };
const phoneKey = rawKey();
const phone = { id: id(phoneKey), name: 'Phone', publicKey: b64(phoneKey), hostID: id(hostKey), role: 'client' };

// Pairing links and codes.
const pairing = { version: 2, service: 'https://relay.example.org/base', host, token: 'a'.repeat(43), expiresAt: 4e9 };
const body = Buffer.from(JSON.stringify(pairing)).toString('base64url');
write('pairing_link', 'link.txt', 'halvix://v2/' + body);
write('pairing_link', 'legacy_link.txt', 'tessary://v2/' + body);
write('pairing_link', 'short_link.txt', 'halvix://p/12345678');
write('pairing_link', 'code.txt', ' 1234-5678 ');

// Relay messages and envelopes.
const hello = {
  version: 2, session: crypto.randomUUID().toUpperCase(), sender: phone.id, receiver: host.id,
  senderEndpoint: 'chat', receiverEndpoint: 'desktop', publicKey: phone.publicKey,
  ephemeralKey: b64(rawKey()), timestamp: 1750000000, signature: b64(Buffer.alloc(70, 1)),
};
const envelope = { type: 'hello', hello };
write('relay_message', 'hello_envelope.json', JSON.stringify(envelope));
write('relay_message', 'hello.json', JSON.stringify({ ...hello, replyTo: b64(Buffer.alloc(32, 2)), pairingProof: b64(Buffer.alloc(32, 3)) }));
write('relay_message', 'route.json', JSON.stringify({ type: 'route', from: phone.id, fromEndpoint: 'chat', toEndpoint: 'desktop', payload: b64(JSON.stringify(envelope)) }));
write('relay_message', 'devices.json', JSON.stringify({ type: 'devices', devices: [host, phone], ice: [{ urls: ['stun:stun.example.org:3478'] }] }));
write('relay_message', 'challenge.json', JSON.stringify({ type: 'challenge', nonce: 'bm9uY2U=', counts: { routes: 3 } }));
write('sealed_envelope', 'sealed.json', JSON.stringify({ type: 'sealed', sequence: 1, ciphertext: b64(Buffer.alloc(40, 7)) }));
write('sealed_envelope', 'tag_only.bin', Buffer.alloc(16, 9));
