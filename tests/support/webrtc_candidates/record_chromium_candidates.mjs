// Drives headless Chromium to gather ICE candidates for an offer with audio
// and a data channel on one bundled transport, with a STUN server on
// 127.0.0.1:3478, and writes the trickled candidate lines and the complete
// offer (candidates included) to a JSON file.
import { createSocket } from 'node:dgram';
import { writeFileSync } from 'node:fs';
import { launchHeadlessChromium } from '../headless_chromium.mjs';

const [executablePath, out] = process.argv.slice(2);
const kMappedAddress = [203, 0, 113, 7];  // documentation range, never routed

// Answers every STUN binding request with an XOR-MAPPED-ADDRESS naming
// kMappedAddress and the request's own source port (RFC 5389).
function startStunResponder() {
  const kMagic = 0x2112a442;
  const socket = createSocket('udp4');
  socket.on('message', (request, from) => {
    if (request.length < 20 || request.readUInt16BE(0) !== 0x0001) return;
    if (request.readUInt32BE(4) !== kMagic) return;
    const response = Buffer.alloc(32);
    response.writeUInt16BE(0x0101, 0);  // binding success
    response.writeUInt16BE(12, 2);
    response.writeUInt32BE(kMagic, 4);
    request.copy(response, 8, 8, 20);  // transaction id
    response.writeUInt16BE(0x0020, 20);  // XOR-MAPPED-ADDRESS
    response.writeUInt16BE(8, 22);
    response.writeUInt16BE(0x0001, 24);  // IPv4
    response.writeUInt16BE(from.port ^ (kMagic >>> 16), 26);
    const address = Buffer.from(kMappedAddress).readUInt32BE(0);
    response.writeUInt32BE((address ^ kMagic) >>> 0, 28);
    socket.send(response, from.port, from.address);
  });
  return new Promise((resolve) => socket.bind(3478, '0.0.0.0', () => resolve(socket)));
}

const stun = await startStunResponder();
// A page without media permission gathers on the default route only and hides
// its host addresses; a fake microphone grants it.
const { page, close } = await launchHeadlessChromium(executablePath, [
  '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
]);

try {
  // Media devices exist only in a secure context; localhost is one, served
  // here without any network.
  await page.route('http://localhost/', (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>candidates</title>' }));
  await page.goto('http://localhost/');
  const result = await page.evaluate(async () => {
    const microphone = await navigator.mediaDevices.getUserMedia({ audio: true });
    const pc = new RTCPeerConnection({
      iceServers: [{ urls: 'stun:127.0.0.1:3478' }],
      bundlePolicy: 'max-bundle',
    });
    pc.addTrack(microphone.getAudioTracks()[0], microphone);
    pc.createDataChannel('hx');
    const candidates = [];
    const gathered = new Promise((resolve) => {
      pc.onicecandidate = (e) => {
        if (e.candidate) candidates.push(e.candidate.candidate);
        else resolve();
      };
    });
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((r) => setTimeout(r, 15000))]);
    const offer = pc.localDescription.sdp;
    pc.close();
    microphone.getTracks().forEach((track) => track.stop());
    return { userAgent: navigator.userAgent, candidates, offer };
  });
  const text = JSON.stringify(result, null, 1) + '\n';
  writeFileSync(out, text);
} finally {
  await close();
  stun.close();
}
