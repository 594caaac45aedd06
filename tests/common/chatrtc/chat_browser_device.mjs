// Headless Chromium as the device end of a project chat: the page starts the
// chat (it creates the "hx-chat-v1" channel and offers) and frames messages
// itself, in JavaScript, so the C++ framing is checked against a second
// writing of it. One JSON object per line on stdin/stdout.
//
// Usage: node chat_browser_device.mjs <chromium>
// Requests:
//   {"op":"offer"} -> {"sdp"}
//   {"op":"signal", "signal": {kind, sdp?, candidateSDP?, candidateMid?, candidateIndex?}} -> {}
//   {"op":"poll"} -> {"candidates": [{candidateSDP, candidateMid, candidateIndex}], "readyState",
//                     "received", "receivedBytes", "valid", "firstSizes"}
//   {"op":"send", "sizes": [..], "first"} -> {"sent"}  patterned messages numbered from `first`,
//        each after the channel's buffered amount is down to 1 MiB
//   {"op":"close"} -> {}   closes the data channel
//
// Byte j of message s is (s * 7 + j) & 255.
import { serveJsonLineRequests } from '../../support/json_line_requests.mjs';
import { launchHeadlessChromium } from '../../support/headless_chromium.mjs';

const [executablePath] = process.argv.slice(2);
const { page, close } = await launchHeadlessChromium(executablePath, [
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
]);
await page.route('http://localhost/', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>chat</title>' }));
await page.goto('http://localhost/');

await page.evaluate(() => {
  const CHUNK = 49152;
  const MAX_MESSAGE = 16 * 1024 * 1024;
  const MAX_BUFFERED = 1024 * 1024;
  const pattern = (seq, size) => {
    const bytes = new Uint8Array(size);
    for (let j = 0; j < size; j++) bytes[j] = (seq * 7 + j) & 255;
    return bytes;
  };
  const frames = (message) => {
    if (message.length > MAX_MESSAGE) throw new Error('message too long');
    if (message.length <= CHUNK) {
      const frame = new Uint8Array(1 + message.length);
      frame[0] = 1;
      frame.set(message, 1);
      return [frame];
    }
    const id = crypto.getRandomValues(new Uint8Array(16));
    const count = Math.ceil(message.length / CHUNK);
    const out = [];
    for (let i = 0; i < count; i++) {
      const chunk = message.subarray(i * CHUNK, Math.min((i + 1) * CHUNK, message.length));
      const frame = new Uint8Array(25 + chunk.length);
      const view = new DataView(frame.buffer);
      frame[0] = 2;
      frame.set(id, 1);
      view.setUint32(17, i);
      view.setUint32(21, count);
      frame.set(chunk, 25);
      out.push(frame);
    }
    return out;
  };
  const state = {
    pc: new RTCPeerConnection({ iceServers: [] }),
    candidates: [],
    pending: new Map(),
    received: 0, receivedBytes: 0, valid: true, firstSizes: [],
  };
  const deliver = (message) => {
    const expected = pattern(state.received, message.length);
    if (!expected.every((b, j) => message[j] === b)) state.valid = false;
    if (state.firstSizes.length < 4) state.firstSizes.push(message.length);
    state.received += 1;
    state.receivedBytes += message.length;
  };
  const ingest = (frame) => {
    if (frame[0] === 1) return deliver(frame.subarray(1));
    if (frame[0] !== 2 || frame.length < 25) { state.valid = false; return; }
    const view = new DataView(frame.buffer, frame.byteOffset);
    const key = Array.from(frame.subarray(1, 17)).join(',');
    const index = view.getUint32(17);
    const count = view.getUint32(21);
    let entry = state.pending.get(key);
    if (!entry) state.pending.set(key, (entry = { count, parts: new Map() }));
    entry.parts.set(index, frame.slice(25));
    if (entry.parts.size < entry.count) return;
    state.pending.delete(key);
    let total = 0;
    for (const part of entry.parts.values()) total += part.length;
    const whole = new Uint8Array(total);
    let at = 0;
    for (let i = 0; i < entry.count; i++) { whole.set(entry.parts.get(i), at); at += entry.parts.get(i).length; }
    deliver(whole);
  };
  state.channel = state.pc.createDataChannel('hx-chat-v1', { ordered: true });
  state.channel.binaryType = 'arraybuffer';
  state.channel.onmessage = (e) => ingest(new Uint8Array(e.data));
  state.pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      state.candidates.push({ candidateSDP: e.candidate.candidate, candidateMid: e.candidate.sdpMid,
                              candidateIndex: e.candidate.sdpMLineIndex });
    }
  };
  const drained = (channel) => {
    if (channel.bufferedAmount <= MAX_BUFFERED) return Promise.resolve();
    channel.bufferedAmountLowThreshold = MAX_BUFFERED;
    return new Promise((resolve) => channel.addEventListener('bufferedamountlow', resolve, { once: true }));
  };
  window.hx = { state, frames, pattern, drained };
});

async function handle(request) {
  switch (request.op) {
    case 'offer':
      return page.evaluate(async () => {
        const { pc } = window.hx.state;
        await pc.setLocalDescription(await pc.createOffer());
        return { sdp: pc.localDescription.sdp };
      });
    case 'signal':
      return page.evaluate(async ({ signal }) => {
        const { pc } = window.hx.state;
        if (signal.kind === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: signal.sdp });
        if (signal.kind === 'candidate') {
          await pc.addIceCandidate({ candidate: signal.candidateSDP, sdpMid: signal.candidateMid ?? null,
                                     sdpMLineIndex: signal.candidateIndex ?? 0 });
        }
        if (signal.kind === 'close') window.hx.state.channel.close();
        return {};
      }, request);
    case 'poll':
      return page.evaluate(() => {
        const { state } = window.hx;
        return { candidates: state.candidates.splice(0), readyState: state.channel.readyState,
                 received: state.received, receivedBytes: state.receivedBytes, valid: state.valid,
                 firstSizes: state.firstSizes };
      });
    case 'send':
      return page.evaluate(async ({ sizes, first }) => {
        const { state, frames, pattern, drained } = window.hx;
        let sent = 0;
        for (const size of sizes) {
          for (const frame of frames(pattern(first + sent, size))) {
            await drained(state.channel);
            state.channel.send(frame);
          }
          sent += 1;
        }
        return { sent };
      }, request);
    case 'close':
      return page.evaluate(() => { window.hx.state.channel.close(); return {}; });
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

try {
  await serveJsonLineRequests(handle);
} finally {
  await close();
}
