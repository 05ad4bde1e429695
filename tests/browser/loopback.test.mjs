// Two peer connections inside one page call each other over loopback: proves that the
// namespace, the flags and the fake devices work before any test involves our own engine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumForSuite } from './lib/chromium.mjs';

const browser = chromiumForSuite();
const { skip } = browser;

test('two peer connections in one page connect over 127.0.0.1 and decode video', { skip }, async () => {
  const result = await browser.chrome.page.evaluate(async () => {
    const caller = new RTCPeerConnection();
    const callee = new RTCPeerConnection();
    const candidates = [];
    caller.onicecandidate = (e) => {
      if (e.candidate) {
        candidates.push(e.candidate.address);
        callee.addIceCandidate(e.candidate);
      }
    };
    callee.onicecandidate = (e) => {
      if (e.candidate) {
        candidates.push(e.candidate.address);
        caller.addIceCandidate(e.candidate);
      }
    };
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    for (const track of stream.getTracks()) caller.addTrack(track, stream);
    const connected = (pc) =>
      new Promise((resolve, reject) => {
        pc.onconnectionstatechange = () => {
          if (pc.connectionState === 'connected') resolve();
          if (pc.connectionState === 'failed') reject(new Error('connection failed'));
        };
      });
    const bothConnected = Promise.all([connected(caller), connected(callee)]);
    await caller.setLocalDescription(await caller.createOffer());
    await callee.setRemoteDescription(caller.localDescription);
    await callee.setLocalDescription(await callee.createAnswer());
    await caller.setRemoteDescription(callee.localDescription);
    await bothConnected;
    let framesDecoded = 0;
    for (let i = 0; i < 200 && framesDecoded === 0; i++) {
      await new Promise((r) => setTimeout(r, 100));
      const stats = await callee.getStats();
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') framesDecoded = s.framesDecoded ?? 0;
      });
    }
    caller.close();
    callee.close();
    for (const track of stream.getTracks()) track.stop();
    return { candidates, framesDecoded };
  });
  assert.ok(result.candidates.length > 0, 'no ICE candidate gathered');
  assert.deepEqual([...new Set(result.candidates)], ['127.0.0.1'], 'candidates other than loopback');
  assert.ok(result.framesDecoded > 0, 'no video frame decoded');
});
