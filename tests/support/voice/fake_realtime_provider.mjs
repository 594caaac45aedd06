// A realtime speech service on 127.0.0.1 for the voice bridge's tests: a
// WebSocket server over TLS that records every connection (its path, its
// request headers, every frame and whether it came as text) and answers as
// the services' published realtime protocols do, as far as the test scripts
// it: an OpenAI-style "session.update" is confirmed with "session.updated",
// a Gemini Live "setup" with "setupComplete".
//
//   node fake_realtime_provider.mjs <cert.pem> <key.pem>
//
// Prints {"port": N} on its first line, then answers one JSON line for every
// JSON line it reads on standard input; it ends when standard input ends.
//   {"confirm": bool}        confirm sessions from now on (default true)
//   {"dropBeforeReady": N}   the next N connections are closed (1011) when
//                            their session configuration arrives
//   {"connections": true}    {"connections": [{path, headers, frames, closed}]},
//                            each frame {text: bool, message: JSON or text}
//   {"send": event}          sends the event to the last connection
//   {"close": code}          closes the last connection with the code
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';

import { WebSocketServer } from 'ws';

import { serveJsonLineRequests } from '../json_line_requests.mjs';

const [certFile, keyFile] = process.argv.slice(2);
const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
const sockets = new WebSocketServer({ server, maxPayload: 16 * 1024 * 1024 });

const connections = [];
let confirm = true;
let dropBeforeReady = 0;

sockets.on('connection', (socket, req) => {
  const connection = {
    path: req.url,
    headers: {
      authorization: req.headers.authorization ?? null,
      'openai-beta': req.headers['openai-beta'] ?? null,
    },
    frames: [],
    closed: false,
    socket,
  };
  connections.push(connection);
  const drop = dropBeforeReady > 0;
  if (drop) dropBeforeReady -= 1;
  socket.on('close', () => (connection.closed = true));
  socket.on('message', (data, isBinary) => {
    const text = data.toString('utf8');
    let message = text;
    try {
      message = JSON.parse(text);
    } catch {}
    connection.frames.push({ text: !isBinary, message });
    const configures = message?.type === 'session.update' || message?.setup !== undefined;
    if (!configures || connection.frames.length !== 1) return;
    if (drop) {
      socket.close(1011);
      return;
    }
    if (!confirm) return;
    socket.send(JSON.stringify(message.setup !== undefined
      ? { setupComplete: {} }
      : { type: 'session.updated', event_id: 'evt_confirm', session: message.session }));
  });
});

function connectionAt(index) {
  const at = index === undefined || index < 0 ? connections.length + (index ?? -1) : index;
  const connection = connections[at];
  if (!connection) throw new Error(`no connection ${index}`);
  return connection;
}

async function handle(command) {
  if (command.confirm !== undefined) {
    confirm = command.confirm;
    return { ok: true };
  }
  if (command.dropBeforeReady !== undefined) {
    dropBeforeReady = command.dropBeforeReady;
    return { ok: true };
  }
  if (command.connections) {
    return {
      connections: connections.map(({ path, headers, frames, closed }) => ({ path, headers, frames, closed })),
    };
  }
  if (command.send !== undefined) {
    connectionAt(-1).socket.send(JSON.stringify(command.send));
    return { ok: true };
  }
  if (command.close !== undefined) {
    connectionAt(-1).socket.close(command.close);
    return { ok: true };
  }
  throw new Error('unknown command');
}

server.listen(0, '127.0.0.1', async () => {
  await serveJsonLineRequests(handle, { port: server.address().port });
  process.exit(0);
});
