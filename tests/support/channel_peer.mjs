// A second, independent end of the sealed relay channel (channel_end.mjs,
// Node's own crypto only), so that a mistake made the same way on both C++
// ends cannot pass the tests. It speaks one JSON object per line on
// stdin/stdout.
//
// On start it prints {"publicKey": <base64 X9.63 signing key>, "id": <hex>}.
// Requests:
//   {"op":"hello", "peer", "endpoint", "peerEndpoint", "now", "pairingToken"?, "respondingTo"?}
//       -> {"hello": <greeting>}    (as responder the keys are ready at once)
//   {"op":"verify", "hello", "expectedKey"?, "pairingToken"?, "now"} -> {"ok": bool}
//   {"op":"accept", "hello", "expectedKey", "now"} -> {"ok": bool}
//   {"op":"seal", "plaintext"} -> {"envelope": {...}}
//   {"op":"open", "envelope"} -> {"plaintext"} or {"error"}
//   {"op":"binding"} -> {"binding": <base64>}
import readline from 'node:readline';

import { ChannelEnd } from './channel_end.mjs';

const channel = new ChannelEnd();
process.stdout.write(JSON.stringify({ publicKey: channel.publicKey, id: channel.id }) + '\n');
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  process.stdout.write(JSON.stringify(channel.handle(JSON.parse(line))) + '\n');
});
