// Drives headless Chromium through a loopback call between two peer
// connections of one page (canvas video and a tone), then writes both ends'
// getStats() reports as taken at two moments one second apart.
import { writeFileSync } from 'node:fs';
import { launchHeadlessChromium } from '../headless_chromium.mjs';

const [executablePath, out] = process.argv.slice(2);
const { page, close } = await launchHeadlessChromium(executablePath);

try {
  const result = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    const ctx = canvas.getContext('2d');
    let frame = 0;
    const paint = () => {
      ctx.fillStyle = `hsl(${(frame * 7) % 360} 60% 50%)`;
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.fillStyle = '#fff';
      ctx.font = '48px sans-serif';
      ctx.fillText(`frame ${frame++}`, 40, 180);
    };
    const timer = setInterval(paint, 1000 / 30);
    const video = canvas.captureStream(30).getVideoTracks()[0];
    const audioContext = new AudioContext();
    const tone = audioContext.createOscillator();
    const sink = audioContext.createMediaStreamDestination();
    tone.connect(sink);
    tone.start();
    const audio = sink.stream.getAudioTracks()[0];

    const sender = new RTCPeerConnection();
    const receiver = new RTCPeerConnection();
    sender.onicecandidate = (e) => e.candidate && receiver.addIceCandidate(e.candidate);
    receiver.onicecandidate = (e) => e.candidate && sender.addIceCandidate(e.candidate);
    const stream = new MediaStream([video, audio]);
    sender.addTrack(video, stream);
    sender.addTrack(audio, stream);
    const rendered = new Promise((resolve) => {
      receiver.ontrack = (e) => {
        if (e.track.kind !== 'video') return;
        const element = document.createElement('video');
        element.muted = true;
        element.srcObject = new MediaStream([e.track]);
        element.play();
        element.requestVideoFrameCallback(() => resolve());
      };
    });

    await sender.setLocalDescription(await sender.createOffer());
    await receiver.setRemoteDescription(sender.localDescription);
    await receiver.setLocalDescription(await receiver.createAnswer());
    await sender.setRemoteDescription(receiver.localDescription);
    await rendered;

    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    // Certificates carry nothing the reader uses and are most of the bytes.
    const report = async (pc) =>
      [...(await pc.getStats()).values()].filter((s) => s.type !== 'certificate');
    // Give RTCP a few round trips so the remote reports and round-trip times exist.
    await sleep(3000);
    const samples = [];
    for (let i = 0; i < 2; i++) {
      if (i > 0) await sleep(1000);
      samples.push({
        time: performance.now() / 1000,
        send: await report(sender),
        receive: await report(receiver),
      });
    }
    clearInterval(timer);
    sender.close();
    receiver.close();
    return { userAgent: navigator.userAgent, samples };
  });
  // One report entry per line: small, and a re-recording diffs readably.
  const lines = (list) => list.map((s) => '   ' + JSON.stringify(s)).join(',\n');
  const samples = result.samples.map(
    (s) =>
      `  {"time": ${s.time},\n   "send": [\n${lines(s.send)}\n   ],\n` +
      `   "receive": [\n${lines(s.receive)}\n   ]}`,
  );
  const text = `{"userAgent": ${JSON.stringify(result.userAgent)},\n "samples": [\n${samples.join(',\n')}\n ]}\n`;
  JSON.parse(text);
  writeFileSync(out, text);
} finally {
  await close();
}
