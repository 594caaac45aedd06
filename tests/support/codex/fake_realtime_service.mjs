// A stand-in on 127.0.0.1 for the realtime speech service that Codex's own
// voice reaches, so that a real app-server runs a realtime session offline:
// the WebRTC call endpoint (takes the posted offer and session, answers with
// an SDP text and the call's location) and the call's sideband WebSocket.
// A test home points Codex's realtime call and WebSocket base URLs here.
//
//   node fake_realtime_service.mjs
//
// Prints {"port": N} on its first line, then answers one JSON line for every
// JSON line it reads on standard input; it ends when standard input ends.
//   {"answerSdp": "..."}   the SDP text later calls are answered with
//   {"calls": true}        {"calls": [{path, sdp, session}]}: the offers posted
//                          so far, with the session (JSON) sent beside them
//   {"sideband": true}     {"sideband": [{path, messages}]}: each WebSocket
//                          connection and the events it sent (JSON)
//   {"send": event}        sends the event to every open connection
//   {"closeSideband": true} closes every open connection
// With a media end, offers wait for it instead of the fixed answer:
//   {"holdOffers": true}   later calls wait until they are answered
//   {"held": true}         {"held": [{id, sdp}]}: the offers waiting
//   {"answer": {id, sdp}}  answers that offer with the media end's SDP
import http from 'node:http';

import { WebSocketServer } from 'ws';

import { serveJsonLineRequests } from '../json_line_requests.mjs';

let answerSdp = 'v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n';
const calls = [];
const connections = [];
let counter = 0;
let holdOffers = false;
// Offers waiting for the media end, by id: their SDP and the response.
const held = new Map();

// The parts of a multipart/form-data body by name.
function formParts(body, contentType) {
  const boundary = /boundary=([^;]+)/.exec(contentType ?? '')?.[1];
  const parts = {};
  if (!boundary) return parts;
  for (const chunk of body.split(`--${boundary}`)) {
    const split = chunk.indexOf('\r\n\r\n');
    if (split < 0) continue;
    const name = /name="([^"]+)"/.exec(chunk.slice(0, split))?.[1];
    if (name) parts[name] = chunk.slice(split + 4).replace(/\r\n$/, '');
  }
  return parts;
}

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    if (req.method !== 'POST') {
      res.writeHead(404).end();
      return;
    }
    const parts = formParts(body, req.headers['content-type']);
    let session = null;
    try {
      session = parts.session ? JSON.parse(parts.session) : null;
    } catch {
      session = parts.session;
    }
    calls.push({ path: req.url, sdp: parts.sdp ?? null, session });
    const callId = `rtc_fake_${++counter}`;
    const answer = (sdp) => {
      res.writeHead(201, { 'content-type': 'application/sdp', location: `/v1/realtime/calls/${callId}` });
      res.end(sdp);
    };
    if (holdOffers) {
      held.set(callId, { sdp: parts.sdp ?? '', answer });
    } else {
      answer(answerSdp);
    }
  });
});

const sideband = new WebSocketServer({ server });
sideband.on('connection', (socket, req) => {
  const connection = { path: req.url, messages: [], socket };
  connections.push(connection);
  socket.on('message', (data) => {
    try {
      connection.messages.push(JSON.parse(data.toString()));
    } catch {
      connection.messages.push(data.toString());
    }
  });
});

function handle(command) {
  if (command.answerSdp !== undefined) {
    answerSdp = command.answerSdp;
    return { ok: true };
  }
  if (command.calls) return { calls };
  if (command.holdOffers !== undefined) {
    holdOffers = command.holdOffers;
    return { ok: true };
  }
  if (command.held) return { held: [...held].map(([id, offer]) => ({ id, sdp: offer.sdp })) };
  if (command.answer !== undefined) {
    const offer = held.get(command.answer.id);
    if (!offer) throw new Error(`no offer ${command.answer.id} waits`);
    held.delete(command.answer.id);
    offer.answer(command.answer.sdp);
    return { ok: true };
  }
  if (command.sideband) return { sideband: connections.map(({ path, messages }) => ({ path, messages })) };
  if (command.send !== undefined) {
    const open = connections.filter((c) => c.socket.readyState === 1);
    open.forEach((c) => c.socket.send(JSON.stringify(command.send)));
    return { ok: true, sent: open.length };
  }
  if (command.closeSideband) {
    connections.forEach((c) => c.socket.close());
    return { ok: true };
  }
  throw new Error('unknown command');
}

server.listen(0, '127.0.0.1', async () => {
  await serveJsonLineRequests(handle, { port: server.address().port });
  process.exit(0);
});
