// Page-side helpers for the media echo (media_echo.test.mjs): a connection that sends the fake
// camera and microphone with one video codec, answers the offer that brings its own
// media back, keeps the tracks it receives, and the getStats() figures that tell whether what
// comes back is decoded and whether the feedback reaches the sender.

// The video codecs the page can both send and receive, as mime types ("video/VP8", ...).
export async function videoCodecsBothWays(page) {
  return page.evaluate(() => {
    const mimes = (caps) => new Set(caps.codecs.map((c) => c.mimeType.toLowerCase()));
    const send = mimes(RTCRtpSender.getCapabilities('video'));
    return [...mimes(RTCRtpReceiver.getCapabilities('video'))].filter((m) => send.has(m));
  });
}

// Creates window.vornPeers[name] with getUserMedia audio+video, the video offered with the
// codec `videoMime` only (and its retransmission format) by setCodecPreferences, and returns
// the offer SDP once ICE gathering completed. Only that codec: the answer lists codecs in the
// engine's table order, and the page sends with the answer's first. Tracks the connection
// receives are kept in window.vornEchoTracks[name] as { mid, kind, streams } (and playError
// when an audio track could not be played); audio tracks are played.
export async function createEchoCaller(page, name, videoMime) {
  return page.evaluate(
    async ({ name, videoMime }) => {
      window.vornPeers ??= {};
      window.vornEchoTracks ??= {};
      const pc = new RTCPeerConnection();
      window.vornPeers[name] = pc;
      const received = (window.vornEchoTracks[name] = []);
      pc.addEventListener('track', (event) => {
        const entry = { mid: event.transceiver.mid, kind: event.track.kind, streams: event.streams.map((s) => s.id) };
        received.push(entry);
        if (event.track.kind !== 'audio') return;
        // Chromium takes received audio out of its jitter buffer, and counts its energy, only
        // while something plays it.
        const player = new Audio();
        player.srcObject = new MediaStream([event.track]);
        player.play().catch((err) => {
          entry.playError = `${err.name}: ${err.message}`;
        });
        (window.vornEchoPlayers ??= []).push(player);
      });
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
      for (const track of stream.getTracks()) pc.addTrack(track, stream);
      const video = pc.getTransceivers().find((t) => t.sender.track?.kind === 'video');
      const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
      const wanted = (c) => c.mimeType.toLowerCase() === videoMime.toLowerCase();
      video.setCodecPreferences(codecs.filter((c) => wanted(c) || c.mimeType.toLowerCase() === 'video/rtx'));
      const gathered = new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        });
      });
      await pc.setLocalDescription(await pc.createOffer());
      if (pc.iceGatheringState !== 'complete') await gathered;
      return pc.localDescription.sdp;
    },
    { name, videoMime },
  );
}

// The named connection applies a remote offer and answers it. Returns { sdp } or { error }.
export async function answerEchoOffer(page, name, offerSdp) {
  return page.evaluate(
    async ({ name, offerSdp }) => {
      const pc = window.vornPeers[name];
      try {
        await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      } catch (err) {
        return { error: `setRemoteDescription: ${err.name}: ${err.message}` };
      }
      try {
        await pc.setLocalDescription(await pc.createAnswer());
        return { sdp: pc.localDescription.sdp };
      } catch (err) {
        return { error: `answer: ${err.name}: ${err.message}` };
      }
    },
    { name, offerSdp },
  );
}

// The tracks the named connection received so far, and its transceivers.
export async function echoTracks(page, name) {
  return page.evaluate((name) => ({
    received: window.vornEchoTracks[name],
    transceivers: window.vornPeers[name].getTransceivers().map((t) => ({
      mid: t.mid,
      kind: t.receiver.track.kind,
      direction: t.direction,
      currentDirection: t.currentDirection,
    })),
  }), name);
}

// getStats() figures of the named connection:
//   received: { <mid>: inbound-rtp figures of the receiver of that mid } for each of `mids`
//   sent: { audio, video }: outbound-rtp figures of the page's own senders
//   pair: the selected candidate pair's figures (null before there is one)
export async function echoStats(page, name, mids) {
  return page.evaluate(
    async ({ name, mids }) => {
      const pc = window.vornPeers[name];
      const entries = (report) => {
        const list = [];
        report.forEach((s) => list.push(s));
        return list;
      };
      const codecOf = (list, s) => list.find((c) => c.id === s.codecId)?.mimeType ?? null;
      const received = {};
      const sent = {};
      for (const t of pc.getTransceivers()) {
        if (mids.includes(t.mid)) {
          const list = entries(await t.receiver.getStats());
          const s = list.find((e) => e.type === 'inbound-rtp');
          received[t.mid] = s
            ? {
                kind: s.kind,
                codec: codecOf(list, s),
                packetsReceived: s.packetsReceived,
                packetsLost: s.packetsLost,
                framesDecoded: s.framesDecoded,
                framesDropped: s.framesDropped,
                frameWidth: s.frameWidth,
                frameHeight: s.frameHeight,
                framesPerSecond: s.framesPerSecond,
                totalAudioEnergy: s.totalAudioEnergy,
                nackCount: s.nackCount,
                pliCount: s.pliCount,
                firCount: s.firCount,
              }
            : null;
        }
        if (t.sender.track) {
          const list = entries(await t.sender.getStats());
          const s = list.find((e) => e.type === 'outbound-rtp');
          sent[t.sender.track.kind] = s
            ? {
                mid: t.mid,
                codec: codecOf(list, s),
                packetsSent: s.packetsSent,
                framesEncoded: s.framesEncoded,
                frameWidth: s.frameWidth,
                frameHeight: s.frameHeight,
                targetBitrate: s.targetBitrate,
                qualityLimitationReason: s.qualityLimitationReason,
                nackCount: s.nackCount,
                pliCount: s.pliCount,
                firCount: s.firCount,
              }
            : null;
        }
      }
      const all = entries(await pc.getStats());
      const transport = all.find((s) => s.type === 'transport' && s.selectedCandidatePairId);
      const pair = all.find((s) => s.id === transport?.selectedCandidatePairId);
      return {
        received,
        sent,
        pair: pair
          ? {
              availableOutgoingBitrate: pair.availableOutgoingBitrate,
              currentRoundTripTime: pair.currentRoundTripTime,
              bytesSent: pair.bytesSent,
              bytesReceived: pair.bytesReceived,
            }
          : null,
      };
    },
    { name, mids },
  );
}

// Polls echoStats every `intervalMs` until `satisfied(stats)` holds or `deadline` (a Date.now()
// value) passes. Returns { ok, stats } with the last figures read.
export async function waitEchoStats(page, name, mids, satisfied, deadline, intervalMs = 250) {
  for (;;) {
    const stats = await echoStats(page, name, mids);
    if (satisfied(stats)) return { ok: true, stats };
    if (Date.now() >= deadline) return { ok: false, stats };
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
