// The web application of the acceptance tests, as a real one would use the SFU: it opens a data
// channel before its first offer, posts that offer to its server (the bridge, which passes it to
// the control socket as add_peer) and applies the answer. From then on every negotiation runs
// over the data channel, one JSON text message {"type":"offer"|"answer","sdp":"..."} each way:
// the page answers the SFU's offers (each adds the media of another participant, whose media
// stream id is that participant's client id) and sends its own when it changes what it sends.
//
// The page is polite: when the SFU's offer crosses one of its own, it takes the SFU's offer
// (setRemoteDescription rolls its own back) and offers again once stable.
//
// Everything lives in window.vornApp; the tests drive it through page.evaluate.
'use strict';

(() => {
  const peers = {};
  const started = performance.now();
  const now = () => Math.round(performance.now() - started);

  function fail(message) {
    throw new Error(message);
  }

  function entry(name) {
    return peers[name] ?? fail(`no peer ${name} in this page`);
  }

  function waitGathered(pc) {
    return new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      const check = () => {
        if (pc.iceGatheringState === 'complete') {
          pc.removeEventListener('icegatheringstatechange', check);
          resolve();
        }
      };
      pc.addEventListener('icegatheringstatechange', check);
    });
  }

  // Offers only the codecs whose mimeType is in `allowed` (in that order), with the codecs that
  // serve them (RTX, RED, FEC). Order alone would not do: an answerer lists the payload types
  // in its own order, and the browser sends with the first one in the answer.
  function restrictCodecs(transceiver, kind, allowed) {
    const codecs = RTCRtpReceiver.getCapabilities(kind).codecs;
    const wanted = allowed.map((m) => m.toLowerCase());
    const chosen = wanted.flatMap((mime) => codecs.filter((c) => c.mimeType.toLowerCase() === mime));
    if (chosen.length === 0) fail(`this browser has none of ${allowed.join(', ')}`);
    const helpers = codecs.filter((c) => /\/(rtx|red|ulpfec|flexfec-03)$/i.test(c.mimeType));
    transceiver.setCodecPreferences([...chosen, ...helpers]);
  }

  // Plays every received stream in a media element, as the application would; audio energy is
  // only measured for audio that is played out.
  function attachRemote(p, event) {
    const streamId = event.streams[0]?.id ?? '(none)';
    const mid = event.transceiver.mid;
    p.remote[mid] = { streamId, kind: event.track.kind, at: now(), trackId: event.track.id };
    p.log.push(`${now()} track ${event.track.kind} mid ${mid} stream ${streamId}`);
    let element = p.elements[streamId];
    if (!element) {
      element = document.createElement('video');
      element.autoplay = true;
      element.playsInline = true;
      element.srcObject = new MediaStream();
      document.body.append(element);
      p.elements[streamId] = element;
    }
    element.srcObject.addTrack(event.track);
    element.play().catch(() => {});
  }

  async function sendOwnOffer(p) {
    if (p.pc.signalingState !== 'stable' || p.channel.readyState !== 'open') return;
    await p.pc.setLocalDescription();
    p.log.push(`${now()} own offer sent`);
    p.offersSent++;
    p.channel.send(JSON.stringify({ type: 'offer', sdp: p.pc.localDescription.sdp }));
  }

  async function onSignal(p, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      p.log.push(`${now()} unreadable channel message (${text.length} characters)`);
      return;
    }
    if (message?.type === 'offer' && typeof message.sdp === 'string') {
      p.log.push(`${now()} offer from sfu (state ${p.pc.signalingState})`);
      await p.pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
      await p.pc.setLocalDescription();
      p.channel.send(JSON.stringify({ type: 'answer', sdp: p.pc.localDescription.sdp }));
      p.offersAnswered++;
      p.log.push(`${now()} answered sfu offer`);
      if (p.wantsOffer) {
        p.wantsOffer = false;
        await sendOwnOffer(p);
      }
    } else if (message?.type === 'answer' && typeof message.sdp === 'string') {
      if (p.pc.signalingState !== 'have-local-offer') {
        p.log.push(`${now()} answer ignored (state ${p.pc.signalingState})`);
        return;
      }
      await p.pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
      p.answersApplied++;
      p.log.push(`${now()} own offer answered`);
    } else {
      p.log.push(`${now()} channel message that is no offer or answer`);
    }
  }

  // Messages are handled one after the other: a later offer must wait for the earlier answer.
  function queueSignal(p, text) {
    p.signalling = p.signalling
      .then(() => onSignal(p, text))
      .catch((err) => p.log.push(`${now()} signalling failed: ${err.name}: ${err.message}`));
  }

  // Joins `room` as `peer` through the bridge. Options: audio, video (booleans, default true),
  // simulcast (array of { rid, scaleResolutionDownBy }), codecs (the only video mimeTypes to offer,
  // e.g. ['video/VP9']), record (a file path: add_peer records this peer's audio there), bridge
  // (URL of add_peer, default same origin). Resolves to { ok: true } or
  // { ok: false, error } once the answer is applied (the connection may still be connecting).
  async function join(name, { room, peer, audio = true, video = true, simulcast = null, codecs = null, record = null, bridge = '/add_peer' }) {
    if (peers[name]) fail(`peer ${name} exists already`);
    const pc = new RTCPeerConnection();
    const p = {
      pc,
      room,
      peer,
      log: [],
      remote: {},
      elements: {},
      local: null,
      offersSent: 0,
      offersAnswered: 0,
      answersApplied: 0,
      joined: false,
      wantsOffer: false,
      signalling: Promise.resolve(),
      connectedAt: null,
    };
    peers[name] = p;
    pc.addEventListener('connectionstatechange', () => {
      p.log.push(`${now()} connection ${pc.connectionState}`);
      if (pc.connectionState === 'connected' && p.connectedAt === null) p.connectedAt = now();
    });
    pc.addEventListener('track', (event) => attachRemote(p, event));
    pc.addEventListener('negotiationneeded', () => {
      if (!p.joined) return;
      if (pc.signalingState !== 'stable') {
        p.wantsOffer = true;
        return;
      }
      p.signalling = p.signalling.then(() => sendOwnOffer(p)).catch((err) => p.log.push(`${now()} own offer failed: ${err.message}`));
    });

    if (audio || video) {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio,
        video: video ? { width: 640, height: 480, frameRate: 30 } : false,
      });
      p.local = stream;
      for (const track of stream.getAudioTracks()) pc.addTrack(track, stream);
      for (const track of stream.getVideoTracks()) {
        const transceiver = simulcast
          ? pc.addTransceiver(track, { streams: [stream], sendEncodings: simulcast })
          : pc.addTransceiver(track, { streams: [stream] });
        if (codecs) restrictCodecs(transceiver, 'video', codecs);
      }
    }
    p.channel = pc.createDataChannel('vorn');
    p.channel.addEventListener('open', () => p.log.push(`${now()} channel open`));
    p.channel.addEventListener('close', () => p.log.push(`${now()} channel close`));
    p.channel.addEventListener('message', (event) => {
      if (typeof event.data === 'string') queueSignal(p, event.data);
    });

    await pc.setLocalDescription();
    // The SFU takes no trickled candidates: the offer carries them all.
    await waitGathered(pc);
    let reply;
    try {
      const response = await fetch(bridge, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ room, peer, offer: pc.localDescription.sdp, ...(record ? { record } : {}) }),
      });
      reply = await response.json();
    } catch (err) {
      return { ok: false, error: `bridge: ${err.message}` };
    }
    if (!reply.ok) return { ok: false, error: reply.error };
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp: reply.answer });
    } catch (err) {
      return { ok: false, error: `answer refused: ${err.name}: ${err.message}`, answer: reply.answer };
    }
    p.joined = true;
    return { ok: true };
  }

  // Waits until the named connection's state is one of `states`; returns the state then.
  async function waitState(name, states, timeoutMs) {
    const { pc } = entry(name);
    const deadline = performance.now() + timeoutMs;
    while (!states.includes(pc.connectionState) && performance.now() < deadline) {
      await new Promise((r) => setTimeout(r, 25));
    }
    return pc.connectionState;
  }

  // Adds a track of a new getUserMedia call: the page offers it on the data channel.
  async function addMedia(name, { audio = false, video = true } = {}) {
    const p = entry(name);
    const stream = await navigator.mediaDevices.getUserMedia({ audio, video });
    for (const track of stream.getTracks()) {
      p.pc.addTransceiver(track, { streams: [stream] });
    }
  }

  function close(name) {
    const p = entry(name);
    for (const track of p.local?.getTracks() ?? []) track.stop();
    p.pc.close();
  }

  // ---- getStats figures ----

  function codecOf(report, stat) {
    const codec = stat.codecId ? report.get(stat.codecId) : null;
    return codec ? codec.mimeType : null;
  }

  // The media stream id of an inbound stream's track, found by mid or (where the browser does
  // not report mids) by track id.
  function sourceOf(remote, stat) {
    if (!remote) return null;
    if (stat.mid != null && remote[stat.mid]) return remote[stat.mid].streamId;
    const byTrack = Object.values(remote).find((r) => r.trackId === stat.trackIdentifier);
    return byTrack?.streamId ?? null;
  }

  // One reading of the connection's RTP streams: inbound streams carry the sender's media stream
  // id (`source`: the publishing client's id when the SFU forwards them).
  async function snapshot(pc, remote) {
    const report = await pc.getStats();
    const inbound = [];
    const outbound = [];
    let transport = null;
    for (const stat of report.values()) {
      if (stat.type === 'inbound-rtp') {
        inbound.push({
          id: stat.id,
          kind: stat.kind,
          ssrc: stat.ssrc,
          mid: stat.mid ?? null,
          source: sourceOf(remote, stat),
          codec: codecOf(report, stat),
          packetsReceived: stat.packetsReceived ?? 0,
          packetsLost: stat.packetsLost ?? 0,
          bytesReceived: stat.bytesReceived ?? 0,
          nackCount: stat.nackCount ?? 0,
          retransmittedPacketsReceived: stat.retransmittedPacketsReceived ?? null,
          pliCount: stat.pliCount ?? 0,
          firCount: stat.firCount ?? 0,
          framesDecoded: stat.framesDecoded ?? 0,
          keyFramesDecoded: stat.keyFramesDecoded ?? 0,
          frameWidth: stat.frameWidth ?? 0,
          frameHeight: stat.frameHeight ?? 0,
          framesPerSecond: stat.framesPerSecond ?? 0,
          freezeCount: stat.freezeCount ?? 0,
          totalAudioEnergy: stat.totalAudioEnergy ?? 0,
          timestamp: stat.timestamp,
        });
      } else if (stat.type === 'outbound-rtp') {
        outbound.push({
          id: stat.id,
          kind: stat.kind,
          ssrc: stat.ssrc,
          mid: stat.mid ?? null,
          rid: stat.rid ?? null,
          codec: codecOf(report, stat),
          packetsSent: stat.packetsSent ?? 0,
          bytesSent: stat.bytesSent ?? 0,
          retransmittedPacketsSent: stat.retransmittedPacketsSent ?? 0,
          nackCount: stat.nackCount ?? 0,
          pliCount: stat.pliCount ?? 0,
          firCount: stat.firCount ?? 0,
          framesEncoded: stat.framesEncoded ?? 0,
          keyFramesEncoded: stat.keyFramesEncoded ?? 0,
          frameWidth: stat.frameWidth ?? 0,
          frameHeight: stat.frameHeight ?? 0,
          timestamp: stat.timestamp,
        });
      } else if (stat.type === 'transport') {
        transport = { dtlsState: stat.dtlsState ?? null, iceState: stat.iceState ?? null, bytesSent: stat.bytesSent, bytesReceived: stat.bytesReceived };
      }
    }
    return { connectionState: pc.connectionState, inbound, outbound, transport };
  }

  // Two readings `intervalMs` apart; each stream gains `bitrate` (bits/s) and `frameRate`
  // (frames decoded or encoded per second) over the interval.
  async function measure(pc, remote, intervalMs) {
    const first = await snapshot(pc, remote);
    if (intervalMs > 0) await new Promise((r) => setTimeout(r, intervalMs));
    const second = await snapshot(pc, remote);
    for (const [list, bytes, frames] of [
      [second.inbound, 'bytesReceived', 'framesDecoded'],
      [second.outbound, 'bytesSent', 'framesEncoded'],
    ]) {
      const before = new Map([...first.inbound, ...first.outbound].map((s) => [s.id, s]));
      for (const stat of list) {
        const old = before.get(stat.id);
        const seconds = old ? (stat.timestamp - old.timestamp) / 1000 : 0;
        stat.bitrate = old && seconds > 0 ? Math.round((8 * (stat[bytes] - old[bytes])) / seconds) : null;
        stat.frameRate = old && seconds > 0 ? Math.round(((stat[frames] - old[frames]) / seconds) * 10) / 10 : null;
      }
    }
    return second;
  }

  // The figures of the named connection (see measure); `intervalMs` 0 gives one reading.
  async function stats(name, intervalMs = 0) {
    const p = entry(name);
    return measure(p.pc, p.remote, intervalMs);
  }

  function summary(description) {
    if (!description) return [];
    return description.sdp.split(/\r?\n/).filter((line) => /^(m=|a=simulcast|a=rid:)/.test(line));
  }

  function facts(name) {
    const p = entry(name);
    return {
      connectionState: p.pc.connectionState,
      signalingState: p.pc.signalingState,
      channel: p.channel?.readyState ?? null,
      offersSent: p.offersSent,
      offersAnswered: p.offersAnswered,
      answersApplied: p.answersApplied,
      remote: p.remote,
      // What each side offers or answers, in brief: the media lines and their simulcast lines.
      local: summary(p.pc.localDescription),
      remote: summary(p.pc.remoteDescription),
      transceivers: p.pc.getTransceivers().map((t) => ({ mid: t.mid, kind: t.receiver.track.kind, direction: t.direction, currentDirection: t.currentDirection })),
      log: p.log,
    };
  }

  // Two connections of this page wired to each other directly (offer and answer passed by
  // hand, no SFU): the yardstick for the figures of a call through the SFU. `callerName`
  // sends audio and video, `calleeName` receives; both can then be read with stats().
  async function directCall(callerName, calleeName, { codecs = null } = {}) {
    const caller = new RTCPeerConnection();
    const callee = new RTCPeerConnection();
    const callerEntry = { pc: caller, remote: {}, elements: {}, log: [], local: null };
    const calleeEntry = { pc: callee, remote: {}, elements: {}, log: [], local: null };
    peers[callerName] = callerEntry;
    peers[calleeName] = calleeEntry;
    callee.addEventListener('track', (event) => attachRemote(calleeEntry, event));
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 480, frameRate: 30 } });
    callerEntry.local = stream;
    for (const track of stream.getTracks()) {
      const transceiver = caller.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
      if (codecs && track.kind === 'video') restrictCodecs(transceiver, 'video', codecs);
    }
    await caller.setLocalDescription();
    await waitGathered(caller);
    await callee.setRemoteDescription(caller.localDescription);
    await callee.setLocalDescription();
    await waitGathered(callee);
    await caller.setRemoteDescription(callee.localDescription);
    return { ok: true };
  }

  window.vornApp = { join, waitState, addMedia, close, stats, facts, directCall };
})();
