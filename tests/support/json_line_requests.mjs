// The request loop of the JSON-line test peers (json_line_peer.h): prints
// the greeting ({"ready": true} unless given), then answers each request
// line with one reply line; a request that throws is answered
// {"error": text}. Returns when the input ends.
import readline from 'node:readline';

export async function serveJsonLineRequests(handle, greeting = { ready: true }) {
  const lines = readline.createInterface({ input: process.stdin });
  process.stdout.write(JSON.stringify(greeting) + '\n');
  for await (const line of lines) {
    let reply;
    try {
      reply = await handle(JSON.parse(line));
    } catch (error) {
      reply = { error: String(error?.message ?? error) };
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
  }
}
