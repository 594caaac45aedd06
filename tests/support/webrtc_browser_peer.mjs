// Headless Chromium as the far end of a WebRTC call, driven one JSON object
// per line on stdin/stdout (tests/support/json_line_peer.h). One peer
// connection lives in the page; signalling goes through the requests.
//
// Usage: node webrtc_browser_peer.mjs <chromium>
// Prints {"ready": true} once the page is up. Requests (each answers one line;
// failures answer {"error": text}):
//   {"op":"answer", "sdp"}                     -> {"sdp"}      remote offer in, answer out
//   {"op":"offer", "video"?: "H264", "audio"?: true, "channels"?: [{label, ordered?, maxRetransmits?}]}
//                                              -> {"sdp"}      an offer of our own; audio
//        sends the fake microphone's sound and receives the far end's
//   {"op":"remote", "type", "sdp"}             -> {}
//   {"op":"candidates", "add": [{candidate, sdpMid, sdpMLineIndex}]}
//        -> {"candidates": [...] (new local ones), "connectionState", "iceConnectionState"}
//   {"op":"channels"} -> {"channels": [{label, ordered, maxRetransmits, readyState, bufferedAmount,
//                                       received, receivedBytes, sizes, valid, text, utf8}]}
//        (utf8: the first small binary messages read as text)
//   {"op":"createChannel", "label", "ordered"?, "maxRetransmits"?} -> {}
//   {"op":"send", "label", "size", "count", "text"?} -> {"sent"}   patterned messages
//   {"op":"sendText", "label", "text"} -> {}
//   {"op":"sendBytes", "label", "data" (base64)} -> {}   one binary message of exactly these bytes
//   {"op":"messages", "label", "contains", "count"?, "timeoutMs"?} -> {"messages": [text...]}
//        the messages (binary ones read as UTF-8) that contain `contains`, once
//        `count` (default 1) of them arrived or the time is up
//   {"op":"echo", "label"} -> {}    every later message on the channel goes back
//   {"op":"waitReceived", "label", "bytes", "timeoutMs"?} -> {"received", "ms"}
//   {"op":"video"} -> {"framesDecoded", "framesReceived", "width", "height", "codec"}
//   {"op":"pixels", "points": [[x, y], ...]} -> {"width", "height", "rgb": [[r, g, b], ...]}
//        the colours of the decoded picture now shown, at video pixel positions
//   {"op":"stats"} -> {"report": [...]}        getStats() without certificates
//   {"op":"localThroughput", "bytes", "size"} -> {"mbps", "roundTripMs"}
//        two peer connections of the page moving data to each other
//
// Patterned messages: byte j of the message numbered s is (s * 7 + j) & 255,
// so the receiver can tell a damaged or reordered message.
import { serveJsonLineRequests } from './json_line_requests.mjs';
import { launchHeadlessChromium } from './headless_chromium.mjs';

const [executablePath] = process.argv.slice(2);
// A headless page counts as hidden: without these flags its timers are
// throttled and a sender waiting for buffer space crawls.
const { page, close } = await launchHeadlessChromium(executablePath, [
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
]);
// A secure context served without any network, so media permission applies
// and host candidates are gathered on every interface.
await page.route('http://localhost/', (route) =>
  route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>peer</title>' }));
await page.goto('http://localhost/');

await page.evaluate(async () => {
  const microphone = await navigator.mediaDevices.getUserMedia({ audio: true });
  microphone.getTracks().forEach((t) => t.stop());
  // Resolves once the channel's buffered amount is at most `limit`.
  const drained = (channel, limit) => {
    if (channel.bufferedAmount <= limit) return Promise.resolve();
    channel.bufferedAmountLowThreshold = limit;
    return new Promise((resolve) => {
      channel.addEventListener('bufferedamountlow', resolve, { once: true });
    });
  };
  const pattern = (seq, size) => {
    const bytes = new Uint8Array(size);
    for (let j = 0; j < size; j++) bytes[j] = (seq * 7 + j) & 255;
    return bytes;
  };
  const state = {
    pc: new RTCPeerConnection({ bundlePolicy: 'max-bundle' }),
    candidates: [],
    channels: new Map(),
    channelWaiters: [],
    video: null,
  };
  // Resolves with the channel's entry once the page knows the channel: a
  // channel the far end opened reaches the page a moment after it opens there.
  const known = (label) => new Promise((resolve) => {
    const entry = state.channels.get(label);
    if (entry) resolve(entry);
    else state.channelWaiters.push({ label, resolve });
  });
  window.hx = { state, pattern, drained, known };
  const track = (channel) => {
    const entry = { channel, received: 0, receivedBytes: 0, sizes: [], valid: true, text: [],
                    utf8: [], echo: false, lastAt: 0, waiters: [], log: [] };
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (e) => {
      const isText = typeof e.data === 'string';
      const bytes = isText ? new TextEncoder().encode(e.data) : new Uint8Array(e.data);
      if (!isText) {
        for (let j = 0; j < bytes.length; j++) {
          if (bytes[j] !== ((entry.received * 7 + j) & 255)) { entry.valid = false; break; }
        }
        if (entry.utf8.length < 16 && bytes.length < 4096) entry.utf8.push(new TextDecoder().decode(bytes));
      } else if (entry.text.length < 16) {
        entry.text.push(e.data);
      }
      if (entry.sizes.length < 16) entry.sizes.push(bytes.length);
      // The latest messages as text, for a test looking for one kind among
      // a session's many.
      if (bytes.length <= 256 * 1024) {
        entry.log.push(isText ? e.data : new TextDecoder().decode(bytes));
        if (entry.log.length > 4096) entry.log.shift();
      }
      entry.received++;
      entry.receivedBytes += bytes.length;
      entry.lastAt = performance.now();
      if (entry.echo) channel.send(e.data);
      entry.waiters = entry.waiters.filter((w) => !w());
    };
    state.channels.set(channel.label, entry);
    state.channelWaiters = state.channelWaiters.filter((w) => {
      if (w.label !== channel.label) return true;
      w.resolve(entry);
      return false;
    });
  };
  window.hx.track = track;
  state.pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      state.candidates.push({ candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid,
                              sdpMLineIndex: e.candidate.sdpMLineIndex });
    }
  };
  state.pc.ondatachannel = (e) => track(e.channel);
  state.pc.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    const element = document.createElement('video');
    element.muted = true;
    element.autoplay = true;
    element.srcObject = new MediaStream([e.track]);
    document.body.appendChild(element);
    element.play().catch(() => {});
    state.video = element;
  };
});

async function handle(request) {
  switch (request.op) {
    case 'answer':
      return page.evaluate(async ({ sdp }) => {
        const { pc } = window.hx.state;
        await pc.setRemoteDescription({ type: 'offer', sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        return { sdp: pc.localDescription.sdp };
      }, request);
    case 'offer':
      return page.evaluate(async ({ video, audio, channels }) => {
        const { state, track } = window.hx;
        if (audio) {
          const microphone = await navigator.mediaDevices.getUserMedia({ audio: true });
          state.pc.addTransceiver(microphone.getAudioTracks()[0],
                                  { direction: 'sendrecv', streams: [microphone] });
        }
        for (const c of channels ?? []) {
          const options = { ordered: c.ordered ?? true };
          if (c.maxRetransmits !== undefined) options.maxRetransmits = c.maxRetransmits;
          track(state.pc.createDataChannel(c.label, options));
        }
        if (video) {
          const canvas = document.createElement('canvas');
          canvas.width = 320;
          canvas.height = 240;
          const ctx = canvas.getContext('2d');
          let frame = 0;
          setInterval(() => {
            ctx.fillStyle = `hsl(${(frame * 11) % 360} 70% 50%)`;
            ctx.fillRect(0, 0, 320, 240);
            ctx.fillStyle = '#fff';
            ctx.fillText(`frame ${frame++}`, 20, 120);
          }, 33);
          const stream = canvas.captureStream(30);
          const transceiver = state.pc.addTransceiver(stream.getVideoTracks()[0],
                                                      { direction: 'sendonly', streams: [stream] });
          const codecs = RTCRtpSender.getCapabilities('video').codecs
              .filter((c) => c.mimeType === `video/${video}` &&
                             (c.sdpFmtpLine ?? '').includes('packetization-mode=1'));
          transceiver.setCodecPreferences(codecs);
        }
        await state.pc.setLocalDescription(await state.pc.createOffer());
        return { sdp: state.pc.localDescription.sdp };
      }, request);
    case 'remote':
      return page.evaluate(async ({ type, sdp }) => {
        await window.hx.state.pc.setRemoteDescription({ type, sdp });
        return {};
      }, request);
    case 'candidates':
      return page.evaluate(async ({ add }) => {
        const { state } = window.hx;
        for (const c of add ?? []) {
          try { await state.pc.addIceCandidate(c); } catch (e) { /* refused candidates are the test's business */ }
        }
        const fresh = state.candidates.splice(0);
        return { candidates: fresh, connectionState: state.pc.connectionState,
                 iceConnectionState: state.pc.iceConnectionState };
      }, request);
    case 'channels':
      return page.evaluate(() => ({
        channels: [...window.hx.state.channels.values()].map((e) => ({
          label: e.channel.label, ordered: e.channel.ordered,
          maxRetransmits: e.channel.maxRetransmits, readyState: e.channel.readyState,
          bufferedAmount: e.channel.bufferedAmount, received: e.received,
          receivedBytes: e.receivedBytes, sizes: e.sizes, valid: e.valid, text: e.text, utf8: e.utf8,
        })),
      }));
    case 'createChannel':
      return page.evaluate(({ label, ordered, maxRetransmits }) => {
        const options = { ordered: ordered ?? true };
        if (maxRetransmits !== undefined) options.maxRetransmits = maxRetransmits;
        window.hx.track(window.hx.state.pc.createDataChannel(label, options));
        return {};
      }, request);
    case 'send':
      return page.evaluate(async ({ label, size, count, text }) => {
        const { pattern, drained, known } = window.hx;
        const { channel } = await known(label);
        for (let s = 0; s < count; s++) {
          await drained(channel, 4 * 1024 * 1024);
          channel.send(text ? 'x'.repeat(size) : pattern(s, size));
        }
        return { sent: count };
      }, request);
    case 'sendText':
      return page.evaluate(async ({ label, text }) => {
        (await window.hx.known(label)).channel.send(text);
        return {};
      }, request);
    case 'sendBytes':
      return page.evaluate(async ({ label, data }) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        (await window.hx.known(label)).channel.send(bytes);
        return {};
      }, request);
    case 'messages':
      return page.evaluate(async ({ label, contains, count, timeoutMs }) => {
        const entry = await window.hx.known(label);
        const found = () => entry.log.filter((m) => m.includes(contains));
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, timeoutMs ?? 20000);
          const done = () => {
            if (found().length < (count ?? 1)) return false;
            clearTimeout(timer);
            resolve();
            return true;
          };
          if (!done()) entry.waiters.push(done);
        });
        return { messages: found() };
      }, request);
    case 'echo':
      return page.evaluate(async ({ label }) => {
        (await window.hx.known(label)).echo = true;
        return {};
      }, request);
    case 'waitReceived':
      return page.evaluate(async ({ label, bytes, timeoutMs }) => {
        const entry = await window.hx.known(label);
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, timeoutMs ?? 20000);
          const done = () => {
            if (entry.receivedBytes < bytes) return false;
            clearTimeout(timer);
            resolve();
            return true;
          };
          if (!done()) entry.waiters.push(done);
        });
        return { received: entry.receivedBytes, ms: entry.lastAt };
      }, request);
    case 'video':
      return page.evaluate(async () => {
        const report = await window.hx.state.pc.getStats();
        let inbound = null;
        let codec = null;
        report.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
        if (inbound?.codecId) codec = report.get(inbound.codecId)?.mimeType ?? null;
        return { framesDecoded: inbound?.framesDecoded ?? 0, framesReceived: inbound?.framesReceived ?? 0,
                 width: inbound?.frameWidth ?? 0, height: inbound?.frameHeight ?? 0, codec };
      });
    case 'pixels':
      return page.evaluate(({ points }) => {
        const video = window.hx.state.video;
        if (!video || video.videoWidth === 0) return { width: 0, height: 0, rgb: [] };
        const canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const context = canvas.getContext('2d', { willReadFrequently: true });
        context.drawImage(video, 0, 0);
        const rgb = points.map(([x, y]) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]);
        return { width: canvas.width, height: canvas.height, rgb };
      }, request);
    case 'stats':
      return page.evaluate(async () => ({
        report: [...(await window.hx.state.pc.getStats()).values()].filter((s) => s.type !== 'certificate'),
      }));
    case 'localThroughput':
      return page.evaluate(async ({ bytes, size }) => {
        const a = new RTCPeerConnection();
        const b = new RTCPeerConnection();
        a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
        b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
        const channel = a.createDataChannel('bench');
        const echo = a.createDataChannel('echo');
        channel.binaryType = 'arraybuffer';
        const received = new Promise((resolve) => {
          b.ondatachannel = (e) => {
            if (e.channel.label === 'echo') {
              e.channel.onmessage = (m) => e.channel.send(m.data);
              return;
            }
            let got = 0;
            e.channel.onmessage = (m) => {
              got += m.data.byteLength ?? m.data.length;
              if (got >= bytes) resolve(performance.now());
            };
          };
        });
        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        await Promise.all([channel, echo].map((c) => new Promise((r) => { c.onopen = r; })));
        const payload = new Uint8Array(size);
        const start = performance.now();
        for (let sent = 0; sent < bytes; sent += size) {
          await window.hx.drained(channel, 4 * 1024 * 1024);
          channel.send(payload);
        }
        const end = await received;
        const trips = [];
        for (let i = 0; i < 50; i++) {
          const t = performance.now();
          await new Promise((resolve) => { echo.onmessage = resolve; echo.send(new Uint8Array(64)); });
          trips.push(performance.now() - t);
        }
        trips.sort((x, y) => x - y);
        a.close();
        b.close();
        return { mbps: bytes / 1e6 / ((end - start) / 1000), roundTripMs: trips[trips.length >> 1] };
      }, request);
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

await serveJsonLineRequests(handle);
await close();
