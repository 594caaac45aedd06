// Signs a locked-use unlock challenge the way a device does, written
// independently of Halvix's code from the documented byte layout.
//   node unlock_signing.mjs '<challenge JSON>' [<private key>]
// Prints three lines: the signed bytes in hex, the P-256 public key (65-byte
// uncompressed point) in base64, and the DER signature in base64. The key is
// fresh unless a private key (PKCS#8 DER in base64) is given.
//   node unlock_signing.mjs --new-key
// Prints a fresh key pair, as the two lines: public point, private key.
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';

const pointOf = (publicKey) => {
  const jwk = publicKey.export({ format: 'jwk' });
  return Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
};

if (process.argv[2] === '--new-key') {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const pkcs8 = privateKey.export({ format: 'der', type: 'pkcs8' });
  process.stdout.write(`${pointOf(publicKey).toString('base64')}\n${pkcs8.toString('base64')}\n`);
  process.exit(0);
}

const LABEL = 'halvix-lockeduse-unlock/v1.0';
const SECONDS_FROM_1970_TO_2001 = 978307200;

// A JSON string with every solidus escaped as well.
const str = (s) => JSON.stringify(s).replaceAll('/', '\\/');

const challenge = JSON.parse(process.argv[2]);
const b = challenge.binding;
const millis = (challenge.expiresAt + SECONDS_FROM_1970_TO_2001) * 1000;
// Number's own text is the shortest round-trip form, whole values without ".0".
const text =
  '{"binding":{' +
  `"connectionID":${str(b.connectionID.toUpperCase())},` +
  `"deviceID":${str(b.deviceID)},` +
  `"hostID":${str(b.hostID)},` +
  `"loginSessionID":${b.loginSessionID},` +
  `"requestID":${str(b.requestID.toUpperCase())},` +
  `"userID":${b.userID}},` +
  `"expiresAt":${String(millis)},` +
  `"nonce":${str(Buffer.from(challenge.nonce, 'base64').toString('base64'))}}`;
const data = Buffer.concat([Buffer.from(LABEL, 'ascii'), Buffer.from(text, 'utf8')]);

const privateKey = process.argv[3]
  ? createPrivateKey({ key: Buffer.from(process.argv[3], 'base64'), format: 'der', type: 'pkcs8' })
  : generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey;
const point = pointOf(createPublicKey(privateKey));
const signature = sign('sha256', data, privateKey);  // DER by default

process.stdout.write(`${data.toString('hex')}\n${point.toString('base64')}\n${signature.toString('base64')}\n`);
