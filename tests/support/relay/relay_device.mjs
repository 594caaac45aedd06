// A remote device for tests, written with Node's `ws` and crypto only: it
// signs in to a relay service as a client of a host, opens sealed channels
// with the host's endpoints (tests/support/channel_end.mjs, all with this
// device's signing key), and exchanges sealed messages. It speaks one JSON object per line on stdin/stdout.
//
//   node relay_device.mjs [--ca <pem>] [--name <name>]
//
// On start it prints {"publicKey": <base64 X9.63>, "id": <hex>}. Requests (each
// answered with one line, in order):
//   {"op":"connect","service","endpoint","hostID","pairingToken"?,"hardwareModel"?}
//       signs in on `endpoint` ("desktop", "chat", "files"); with a pairing
//       token the enrolment token of the invitation goes along.
//       -> {"ready":true,"device":{...},"ice":[...]} | {"error": text}
//   {"op":"pair","service","code","endpoint"?,"hardwareModel"?}
//       pairs as a person typing the host's short code would: asks the
//       service's "/v2/pairing/resolve" for the code's link, reads the
//       invitation in it, signs in on `endpoint` (default "desktop") with the
//       invitation's token and greets the host with it, expecting the host's
//       key from the link -> {"ok":true,"host":{...}} | {"error": text}
//   {"op":"close","endpoint"}                         -> {"ok":true}
//   {"op":"state","endpoint"}  -> {"open":bool,"closedWith":code|null}  whether the relay still holds it
//   {"op":"hello","endpoint","to","toEndpoint","pairingToken"?,"wait"?:bool,"expectedKey"?,
//    "receiverEndpoint"?}
//       starts a channel as the initiator (greeting `receiverEndpoint`, by
//       default the endpoint it is routed to); with "wait" (default true) waits
//       for the reply -> {"ok":true,"hello":{...}} | {"error": text}
//   {"op":"accept","endpoint","expectedKey"?,"timeoutMs"?}
//       waits for the reply to the last greeting (sent with "wait": false)
//       and opens the channel with it -> {"ok":true} | {"error": text}
//   {"op":"resendHello","endpoint"}                   -> {"ok":true}
//       routes the last greeting of that connection again, byte for byte
//   {"op":"respond","endpoint","peerKey"}
//       answers greetings that arrive on `endpoint` from `peerKey`
//       (base64 X9.63) as the responder from now on  -> {"ok":true}
//   {"op":"seal","endpoint","text"?|"data"?(base64)}  -> {"ok":true} | {"error"}
//   {"op":"receive","endpoint","timeoutMs"?}
//       next opened message -> {"text","data"} | {"timeout":true}
//   {"op":"message","endpoint","type"?,"timeoutMs"?}
//       next relay message that is not a routed envelope (or of that type)
//       -> {"message":{...}} | {"timeout":true}
//   {"op":"send","endpoint","message"}                -> {"ok":true}   (raw relay message)
//   {"op":"echoRoutes","endpoint"}
//       from now on every "route" arriving there goes back to its sender
//       unchanged (a second endpoint for round-trip measurements)
//   {"op":"roundTrips","endpoint","to","toEndpoint","count","bytes"?}
//       routes `count` payloads of `bytes` (default 1024) random bytes to an
//       echoing endpoint, each once the last came back
//       -> {"elapsedMs","cpuMs"} (this process's CPU time over the run)
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import readline from 'node:readline';
import WebSocket from 'ws';

import { ChannelEnd } from '../channel_end.mjs';

const CHALLENGE_LABEL = 'halvix-relay-challenge/v1';
const ENROLMENT_LABEL = 'halvix-enrolment-token/1.0.0';

const args = process.argv.slice(2);
let ca = null;
let name = 'Test Device';
for (let i = 0; i < args.length; i += 2) {
  if (args[i] === '--ca') ca = readFileSync(args[i + 1]);
  else if (args[i] === '--name') name = args[i + 1];
  else throw new Error(`unknown argument ${args[i]}`);
}

const signing = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
const jwk = signing.publicKey.export({ format: 'jwk' });
const publicKey = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
const id = crypto.createHash('sha256').update(publicKey).digest('hex');

const now = () => Date.now() / 1000;
// Invitations state their expiry in seconds since 2001-01-01.
const SECONDS_1970_TO_2001 = 978307200;
const LINK_PREFIXES = ['halvix://v2/', 'tessary://v2/'];

// --- Relay connections, one per endpoint ---------------------------------------

class Queue {
  constructor() {
    this.items = [];
    this.waiters = [];
  }

  push(item) {
    const at = this.waiters.findIndex((w) => w.test(item));
    if (at >= 0) {
      const [waiter] = this.waiters.splice(at, 1);
      waiter.resolve(item);
    } else {
      this.items.push(item);
    }
  }

  take(test, timeoutMs) {
    const at = this.items.findIndex(test);
    if (at >= 0) return Promise.resolve(this.items.splice(at, 1)[0]);
    return new Promise((resolve) => {
      const waiter = { test, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i >= 0) {
          this.waiters.splice(i, 1);
          resolve(null);
        }
      }, timeoutMs);
    });
  }
}

const connections = new Map(); // endpoint -> connection

function write(connection, message) {
  connection.ws.send(Buffer.from(JSON.stringify(message), 'utf8'), { binary: true });
}

function route(connection, to, toEndpoint, envelope) {
  write(connection, {
    type: 'route',
    to,
    toEndpoint,
    payload: Buffer.from(JSON.stringify(envelope), 'utf8').toString('base64'),
  });
}

async function onRoute(connection, message) {
  if (connection.echo) {
    write(connection, { type: 'route', to: message.from, toEndpoint: message.fromEndpoint, payload: message.payload });
    return;
  }
  let envelope;
  try {
    envelope = JSON.parse(Buffer.from(message.payload, 'base64').toString('utf8'));
  } catch {
    return;
  }
  if (envelope.type === 'helloReply') {
    connection.replies.push({ from: message.from, hello: envelope.hello });
  } else if (envelope.type === 'hello' && connection.responderKey) {
    const peer = new ChannelEnd(signing);
    const { ok } = peer.handle({ op: 'verify', hello: envelope.hello, expectedKey: connection.responderKey, now: now() });
    if (!ok) return;
    const { hello } = peer.handle({
      op: 'hello', peer: message.from, endpoint: connection.endpoint, peerEndpoint: message.fromEndpoint,
      now: now(), respondingTo: envelope.hello,
    });
    connection.channel = { peer, to: message.from, toEndpoint: message.fromEndpoint, ready: true };
    route(connection, message.from, message.fromEndpoint, { type: 'helloReply', hello });
  } else if (envelope.type === 'sealed' && connection.channel?.ready) {
    const opened = connection.channel.peer.handle({ op: 'open', envelope });
    if (opened.plaintext !== undefined) connection.received.push(opened.plaintext);
  } else if (envelope.type === 'sealed' && connection.channel) {
    // The host may speak right after its reply to the greeting (a desktop
    // host greets at once): kept until the reply is accepted.
    connection.early.push(envelope);
  }
}

function connect(request) {
  return new Promise((resolve) => {
    const url = new URL(request.service);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    url.pathname = `${url.pathname.replace(/\/+$/, '')}/v2/ws`;
    const ws = new WebSocket(url, { ca: ca ?? undefined, maxPayload: 16 * 1024 * 1024 });
    const connection = {
      ws,
      endpoint: request.endpoint,
      ready: false,
      replies: new Queue(),
      received: new Queue(),
      messages: new Queue(),
      channel: null,
      early: [],
      lastHello: null,
      responderKey: null,
      echo: false,
      routes: Promise.resolve(),
    };
    connections.get(request.endpoint)?.ws.terminate();
    connections.set(request.endpoint, connection);
    const device = { id, name, publicKey: publicKey.toString('base64'), hostID: request.hostID, role: 'client' };
    if (request.hardwareModel) device.hardwareModel = request.hardwareModel;
    let settled = false;
    const settle = (answer) => {
      if (!settled) {
        settled = true;
        resolve(answer);
      }
    };
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString('utf8'));
      if (!connection.ready) {
        if (message.type === 'challenge') {
          const signed = Buffer.from(`${CHALLENGE_LABEL}${message.nonce}/${id}/${request.endpoint}`, 'utf8');
          const answer = {
            type: 'authenticate',
            device,
            endpoint: request.endpoint,
            signature: crypto.sign('sha256', signed, signing.privateKey).toString('base64'),
          };
          if (request.pairingToken) {
            answer.token = crypto.createHash('sha256')
              .update(Buffer.from(ENROLMENT_LABEL + request.pairingToken, 'utf8')).digest('base64url');
          }
          write(connection, answer);
        } else if (message.type === 'ready') {
          connection.ready = true;
          settle({ ready: true, device: message.device, ice: message.ice ?? [] });
        } else if (message.type === 'error') {
          settle({ error: message.error ?? 'error' });
        }
        return;
      }
      // One routed envelope at a time, so a sealed message never overtakes the
      // greeting that opens its channel.
      if (message.type === 'route' && connection.onEcho) connection.onEcho();
      else if (message.type === 'route') connection.routes = connection.routes.then(() => onRoute(connection, message));
      else connection.messages.push(message);
    });
    ws.on('error', (e) => settle({ error: String(e.message ?? e) }));
    ws.on('close', (code) => {
      connection.closedWith = code;
      settle({ error: `closed ${code}` });
    });
  });
}

// Waits for the reply to the last greeting and opens the channel with it.
async function acceptReply(connection, request) {
  const channel = connection.channel;
  const hello = connection.lastHello?.envelope.hello;
  if (!channel || !hello) return { error: 'no greeting yet' };
  const reply = await connection.replies.take(
    (r) => r.from === channel.to && r.hello?.session === hello.session, request.timeoutMs ?? 10000);
  if (!reply) return { error: 'no reply' };
  const accepted = channel.peer.handle({
    op: 'accept', hello: reply.hello, expectedKey: request.expectedKey ?? reply.hello.publicKey, now: now(),
  });
  if (!accepted.ok) return { error: 'reply refused' };
  channel.ready = true;
  for (const envelope of connection.early.splice(0)) {
    const opened = channel.peer.handle({ op: 'open', envelope });
    if (opened.plaintext !== undefined) connection.received.push(opened.plaintext);
  }
  return { ok: true, hello };
}

// POSTs `body` (JSON) to `url`; resolves with the status and the answer's text.
function postJson(url, body) {
  return new Promise((resolve) => {
    const client = url.protocol === 'https:' ? https : http;
    const request = client.request(url, {
      method: 'POST',
      ca: ca ?? undefined,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', (e) => resolve({ error: String(e.message ?? e) }));
    request.end(body);
  });
}

// The invitation a pairing link carries, or a text saying why there is none.
function readPairingLink(link, service) {
  const prefix = LINK_PREFIXES.find((p) => typeof link === 'string' && link.startsWith(p));
  if (!prefix) return 'not a pairing link';
  let invitation;
  try {
    invitation = JSON.parse(Buffer.from(link.slice(prefix.length), 'base64url').toString('utf8'));
  } catch {
    return 'unreadable pairing link';
  }
  if (invitation.version !== 2) return `pairing link version ${invitation.version}`;
  if (!(invitation.expiresAt > now() - SECONDS_1970_TO_2001)) return 'pairing link expired';
  if (typeof invitation.token !== 'string' || invitation.host?.role !== 'host') return 'pairing link incomplete';
  // A link from the code's service that names another service is refused,
  // as a device refuses to be sent elsewhere.
  if (new URL(invitation.service).origin !== new URL(service).origin) return 'pairing link names another service';
  return invitation;
}

async function pair(request) {
  const url = new URL(request.service);
  url.pathname = `${url.pathname.replace(/\/+$/, '')}/v2/pairing/resolve`;
  const answer = await postJson(url, JSON.stringify({ code: request.code }));
  if (answer.error) return { error: answer.error };
  if (answer.status !== 200) return { error: `resolve answered ${answer.status}` };
  let link;
  try {
    link = JSON.parse(answer.body).pairing;
  } catch {
    return { error: 'resolve answer is not JSON' };
  }
  const invitation = readPairingLink(link, request.service);
  if (typeof invitation === 'string') return { error: invitation };
  const endpoint = request.endpoint ?? 'desktop';
  const connected = await connect({
    service: invitation.service, endpoint, hostID: invitation.host.id, pairingToken: invitation.token,
    hardwareModel: request.hardwareModel,
  });
  if (!connected.ready) return connected;
  const greeted = await handlers.hello({
    endpoint, to: invitation.host.id, toEndpoint: 'desktop', pairingToken: invitation.token,
    expectedKey: invitation.host.publicKey, timeoutMs: request.timeoutMs,
  });
  if (!greeted.ok) return greeted;
  return { ok: true, host: invitation.host };
}

function connectionOf(request) {
  const connection = connections.get(request.endpoint);
  if (!connection) throw new Error(`no connection on ${request.endpoint}`);
  return connection;
}

const handlers = {
  connect,
  pair,
  close(request) {
    connectionOf(request).ws.close(1000);
    connections.delete(request.endpoint);
    return { ok: true };
  },
  async hello(request) {
    const connection = connectionOf(request);
    const peer = new ChannelEnd(signing);
    const { hello } = peer.handle({
      op: 'hello', peer: request.to, endpoint: request.endpoint,
      peerEndpoint: request.receiverEndpoint ?? request.toEndpoint,
      now: now(), pairingToken: request.pairingToken,
    });
    connection.channel = { peer, to: request.to, toEndpoint: request.toEndpoint, ready: false };
    connection.early = [];
    connection.lastHello = { to: request.to, toEndpoint: request.toEndpoint, envelope: { type: 'hello', hello } };
    route(connection, request.to, request.toEndpoint, connection.lastHello.envelope);
    if (request.wait === false) return { ok: true, hello };
    return acceptReply(connection, request);
  },
  accept(request) {
    return acceptReply(connectionOf(request), request);
  },
  state(request) {
    const connection = connectionOf(request);
    return { open: connection.ws.readyState === WebSocket.OPEN, closedWith: connection.closedWith ?? null };
  },
  resendHello(request) {
    const connection = connectionOf(request);
    const last = connection.lastHello;
    if (!last) return { error: 'no greeting yet' };
    route(connection, last.to, last.toEndpoint, last.envelope);
    return { ok: true };
  },
  respond(request) {
    connectionOf(request).responderKey = request.peerKey;
    return { ok: true };
  },
  async seal(request) {
    const connection = connectionOf(request);
    if (!connection.channel?.ready) return { error: 'channel not ready' };
    const plaintext = request.data ?? Buffer.from(request.text ?? '', 'utf8').toString('base64');
    const { envelope } = connection.channel.peer.handle({ op: 'seal', plaintext });
    route(connection, connection.channel.to, connection.channel.toEndpoint, envelope);
    return { ok: true };
  },
  async receive(request) {
    const data = await connectionOf(request).received.take(() => true, request.timeoutMs ?? 10000);
    if (data === null) return { timeout: true };
    return { data, text: Buffer.from(data, 'base64').toString('utf8') };
  },
  async message(request) {
    const message = await connectionOf(request).messages.take(
      (m) => request.type === undefined || m.type === request.type, request.timeoutMs ?? 10000);
    return message === null ? { timeout: true } : { message };
  },
  send(request) {
    write(connectionOf(request), request.message);
    return { ok: true };
  },
  echoRoutes(request) {
    connectionOf(request).echo = true;
    return { ok: true };
  },
  async roundTrips(request) {
    const connection = connectionOf(request);
    const payload = crypto.randomBytes(request.bytes ?? 1024).toString('base64');
    const cpu = process.cpuUsage();
    const started = process.hrtime.bigint();
    for (let i = 0; i < request.count; i += 1) {
      const echoed = new Promise((resolve) => { connection.onEcho = resolve; });
      write(connection, { type: 'route', to: request.to, toEndpoint: request.toEndpoint, payload });
      await echoed;
    }
    connection.onEcho = null;
    const used = process.cpuUsage(cpu);
    return { elapsedMs: Number(process.hrtime.bigint() - started) / 1e6, cpuMs: (used.user + used.system) / 1000 };
  },
};

process.stdout.write(`${JSON.stringify({ publicKey: publicKey.toString('base64'), id })}\n`);
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      const request = JSON.parse(line);
      const handler = handlers[request.op];
      if (!handler) throw new Error(`unknown op ${request.op}`);
      answer = await handler(request);
    } catch (e) {
      answer = { error: String(e.message ?? e) };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
}).on('close', () => {
  for (const c of connections.values()) c.ws.terminate();
  process.exit(0);
});
