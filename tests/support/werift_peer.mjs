// werift as an independent WebRTC peer that receives H.265 (headless
// Chromium cannot), driven one JSON object per line on stdin/stdout.
//
// Prints {"ready": true}. Requests (failures answer {"error": text}):
//   {"op":"answer", "sdp"} -> {"sdp"}
//   {"op":"offer", "audio"?: true, "channels"?: [label...]} -> {"sdp"}   an offer of
//        our own: an Opus transceiver both ways and the channels named
//   {"op":"remote", "type", "sdp"} -> {}
//   {"op":"candidates", "add": [{candidate, sdpMid, sdpMLineIndex}]}
//        -> {"candidates": [...], "connectionState"}
//   {"op":"video"} -> {"codec", "frames", "keyFrames", "nalTypes", "firstNalTypes", "timestamps"}
//        frames depacketized per RFC 7798 from the RTP the peer received
//   {"op":"save", "path"} -> {"frames", "sizes"}   writes the frames received so far
//        (at most the first 600) as one Annex-B stream
//   {"op":"pli"} -> {}    asks the sender for a key frame
//   {"op":"channels"} -> {"channels": [{label, received, receivedBytes}]}
import { writeFileSync } from 'node:fs';
import { serveJsonLineRequests } from './json_line_requests.mjs';
import { RTCPeerConnection, RTCRtpCodecParameters, H265RtpPayload } from 'werift';

const pc = new RTCPeerConnection({
  iceAdditionalHostAddresses: ['127.0.0.1'],
  codecs: {
    audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2 })],
    video: [
      new RTCRtpCodecParameters({
        mimeType: 'video/H265',
        clockRate: 90000,
        rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
      }),
    ],
  },
});

const candidates = [];
pc.onIceCandidate.subscribe((c) => {
  if (c?.candidate) candidates.push({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
});

const channels = new Map();
pc.onDataChannel.subscribe((channel) => {
  const entry = { channel, received: 0, receivedBytes: 0 };
  channel.onMessage.subscribe((data) => {
    entry.received++;
    entry.receivedBytes += data.length;
  });
  channels.set(channel.label, entry);
});

const video = { codec: null, frames: 0, keyFrames: 0, nalTypes: new Set(), firstNalTypes: null,
                timestamps: [], ssrc: 0, receiver: null, units: [] };
const nalTypes = (annexB) => {
  const types = [];
  for (let i = 0; i + 3 < annexB.length; i++) {
    if (annexB[i] === 0 && annexB[i + 1] === 0 && annexB[i + 2] === 1) types.push((annexB[i + 3] >> 1) & 0x3f);
  }
  return types;
};
pc.onRemoteTransceiverAdded.subscribe((transceiver) => {
  video.receiver = transceiver.receiver;
  transceiver.onTrack.subscribe((track) => {
    video.codec = track.codec?.mimeType ?? null;
    let packets = [];
    track.onReceiveRtp.subscribe((rtp) => {
      video.ssrc = rtp.header.ssrc;
      packets.push(rtp);
      if (!rtp.header.marker) return;
      let fragment;
      const parts = [];
      let keyFrame = false;
      for (const packet of packets) {
        const unit = H265RtpPayload.deSerialize(packet.payload, fragment);
        fragment = unit.fragment;
        if (unit.payload) parts.push(unit.payload);
        keyFrame ||= unit.isKeyframe;
      }
      packets = [];
      const frame = Buffer.concat(parts);
      const types = nalTypes(frame);
      if (types.length === 0) return;
      types.forEach((t) => video.nalTypes.add(t));
      video.firstNalTypes ??= types;
      video.frames++;
      if (keyFrame) video.keyFrames++;
      if (video.timestamps.length < 8) video.timestamps.push(rtp.header.timestamp);
      if (video.units.length < 600) video.units.push(frame);
    });
  });
});

async function handle(request) {
  switch (request.op) {
    case 'answer': {
      await pc.setRemoteDescription({ type: 'offer', sdp: request.sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return { sdp: pc.localDescription.sdp };
    }
    case 'offer': {
      if (request.audio) pc.addTransceiver('audio', { direction: 'sendrecv' });
      for (const label of request.channels ?? []) {
        const channel = pc.createDataChannel(label);
        channels.set(label, { channel, received: 0, receivedBytes: 0 });
      }
      await pc.setLocalDescription(await pc.createOffer());
      return { sdp: pc.localDescription.sdp };
    }
    case 'remote':
      await pc.setRemoteDescription({ type: request.type, sdp: request.sdp });
      return {};
    case 'candidates':
      for (const c of request.add ?? []) {
        try { await pc.addIceCandidate(c); } catch (e) { /* the test decides what a refusal means */ }
      }
      return { candidates: candidates.splice(0), connectionState: pc.connectionState };
    case 'video':
      return { codec: video.codec, frames: video.frames, keyFrames: video.keyFrames,
               nalTypes: [...video.nalTypes].sort((a, b) => a - b), firstNalTypes: video.firstNalTypes,
               timestamps: video.timestamps };
    case 'save':
      writeFileSync(request.path, Buffer.concat(video.units));
      return { frames: video.units.length, sizes: video.units.map((u) => u.length) };
    case 'pli':
      if (video.receiver && video.ssrc) await video.receiver.sendRtcpPLI(video.ssrc);
      return {};
    case 'channels':
      return { channels: [...channels.values()].map((e) => ({ label: e.channel.label, received: e.received,
                                                              receivedBytes: e.receivedBytes })) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

await serveJsonLineRequests(handle);
await pc.close();
process.exit(0);
