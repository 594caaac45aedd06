// Opens one record of a Halvix credential vault from its files alone, as an
// independent reading of the on-disk layout.
//   node vault_open.mjs <vault-folder> <account>
// Prints the record as base64 on one line.
import { createDecipheriv, createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [folder, account] = process.argv.slice(2);
const key = readFileSync(join(folder, 'master.key'));
const name = createHash('sha256').update(account, 'utf8').digest('hex') + '.sealed';
const sealed = readFileSync(join(folder, name));
const nonce = sealed.subarray(0, 12);
const tag = sealed.subarray(sealed.length - 16);
const ciphertext = sealed.subarray(12, sealed.length - 16);
const decipher = createDecipheriv('aes-256-gcm', key, nonce);
decipher.setAAD(Buffer.from(account, 'utf8'));
decipher.setAuthTag(tag);
const record = Buffer.concat([decipher.update(ciphertext), decipher.final()]);
process.stdout.write(record.toString('base64') + '\n');
