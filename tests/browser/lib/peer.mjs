// Page-side helpers: each runs inside the Chromium page and keeps its RTCPeerConnection in
// window.vornPeers under a name, so a test can drive one connection across several steps.

// Offer kinds:
//   'av_dc'     getUserMedia audio+video, addTrack both, a data channel
//   'simulcast' audio by addTrack, video by addTransceiver with rids h, m, l, a data channel
//   'h264'      like 'av_dc' with H.264 put first by setCodecPreferences
// Returns the local offer SDP after ICE gathering completed (candidates included).
export async function createBrowserOffer(page, name, kind) {
  return page.evaluate(
    async ({ name, kind }) => {
      window.vornPeers ??= {};
      const pc = new RTCPeerConnection();
      window.vornPeers[name] = pc;
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      const [audio] = stream.getAudioTracks();
      const [video] = stream.getVideoTracks();
      pc.addTrack(audio, stream);
      if (kind === 'simulcast') {
        pc.addTransceiver(video, {
          streams: [stream],
          sendEncodings: [
            { rid: 'h' },
            { rid: 'm', scaleResolutionDownBy: 2 },
            { rid: 'l', scaleResolutionDownBy: 4 },
          ],
        });
      } else {
        pc.addTrack(video, stream);
      }
      if (kind === 'h264') {
        const transceiver = pc.getTransceivers().find((t) => t.sender.track === video);
        const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
        const isH264 = (c) => c.mimeType.toLowerCase() === 'video/h264';
        transceiver.setCodecPreferences([...codecs.filter(isH264), ...codecs.filter((c) => !isH264(c))]);
      }
      pc.createDataChannel('vorn');
      const gathered = new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        });
      });
      await pc.setLocalDescription(await pc.createOffer());
      await gathered;
      return pc.localDescription.sdp;
    },
    { name, kind },
  );
}

// setRemoteDescription on the named connection. Resolves to null, or the error's text.
export async function applyRemote(page, name, type, sdp) {
  return page.evaluate(
    async ({ name, type, sdp }) => {
      try {
        await window.vornPeers[name].setRemoteDescription({ type, sdp });
        return null;
      } catch (err) {
        return `${err.name}: ${err.message}`;
      }
    },
    { name, type, sdp },
  );
}

// A fresh connection (no local media) applies a remote offer, then answers it. Returns
// { error } or { sdp } with the local answer after ICE gathering completed.
export async function answerRemoteOffer(page, name, offerSdp) {
  return page.evaluate(
    async ({ name, offerSdp }) => {
      window.vornPeers ??= {};
      const pc = new RTCPeerConnection();
      window.vornPeers[name] = pc;
      try {
        await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      } catch (err) {
        return { error: `setRemoteDescription: ${err.name}: ${err.message}` };
      }
      try {
        const gathered = new Promise((resolve) => {
          pc.addEventListener('icegatheringstatechange', () => {
            if (pc.iceGatheringState === 'complete') resolve();
          });
        });
        await pc.setLocalDescription(await pc.createAnswer());
        if (pc.iceGatheringState !== 'complete') await gathered;
        return { sdp: pc.localDescription.sdp };
      } catch (err) {
        return { error: `answer: ${err.name}: ${err.message}` };
      }
    },
    { name, offerSdp },
  );
}

// Facts about the named connection's transceivers, for assertions.
export async function transceiverSummary(page, name) {
  return page.evaluate((name) => {
    return window.vornPeers[name].getTransceivers().map((t) => ({
      mid: t.mid,
      kind: t.receiver.track.kind,
      direction: t.direction,
      currentDirection: t.currentDirection,
    }));
  }, name);
}

export async function closePeers(page) {
  await page.evaluate(() => {
    for (const pc of Object.values(window.vornPeers ?? {})) pc.close();
    window.vornPeers = {};
  });
}
