// A Chromium's own camera and microphone come back to it through one engine connection.
// engine_peer --echo answers the page's offer, offers a send-only media of its own for each
// media the page sends, and writes every frame it receives back on it. Per video codec (the only
// one offered, by setCodecPreferences) the page must accept that offer, send with that codec and
// receive the echoed audio and video tracks, and decode them (getStats(): frames decoded grow,
// at least 320x240, audio energy above 0), and the engine's
// feedback must let the page's bandwidth estimate climb above 1.5 Mbit/s without its video
// being limited by bandwidth.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumForSuite } from './lib/chromium.mjs';
import { answerEchoOffer, createEchoCaller, echoTracks, videoCodecsBothWays, waitEchoStats } from './lib/echo.mjs';
import { closePeer, readUntil, shown, waitConnectionState } from './lib/live.mjs';
import { applyRemote } from './lib/peer.mjs';
import { splitSections } from './lib/sdp.mjs';
import { Tool } from './lib/tools.mjs';

const browser = chromiumForSuite();
const { skip } = browser;

const DECODE_WITHIN_MS = 10000;
const ESTIMATE_WITHIN_MS = 15000;
const MIN_ESTIMATE = 1.5e6;

const CODECS = [
  { name: 'VP8', mime: 'video/vp8', rtpmap: 'VP8/90000' },
  { name: 'VP9', mime: 'video/vp9', rtpmap: 'VP9/90000' },
  { name: 'H.264', mime: 'video/h264', rtpmap: 'H264/90000' },
];

const figures = (stats) => JSON.stringify(stats, null, 1);

for (const codec of CODECS) {
  describe(`Chromium's own media echoed by one engine connection, video ${codec.name}`, { skip }, () => {
    const PEER = `echo-${codec.name}`;
    const transcript = [];
    let tool;
    // Set by the first test: { audio, video } as { browserMid, ownMid }, mids (the own ones)
    // and since: Date.now() once the echo was negotiated and the page connected, from which
    // the media deadlines count.
    let echo = null;
    let unsupported = null;

    const page = () => browser.chrome.page;

    async function engineLine(predicate, timeoutMs, what) {
      const seen = transcript.find(predicate);
      if (seen) return seen;
      const line = await readUntil(tool, predicate, transcript, timeoutMs);
      assert.ok(line, `engine_peer: no ${what} within ${timeoutMs} ms; its output:\n${shown(transcript)}\nstderr:\n${tool.stderr}`);
      return line;
    }

    // The engine's echo offer: the SDP lines from "v=0" to ".".
    async function engineOffer(timeoutMs) {
      await engineLine((l) => l === 'v=0', timeoutMs, 'echo offer');
      const start = transcript.lastIndexOf('v=0');
      if (!transcript.slice(start).includes('.')) {
        const end = await readUntil(tool, (l) => l === '.', transcript, timeoutMs);
        assert.ok(end, `engine_peer: the echo offer did not end; its output:\n${shown(transcript)}`);
      }
      const block = transcript.slice(start);
      return `${block.slice(0, block.indexOf('.')).join('\r\n')}\r\n`;
    }

    // engine_peer's lines other than SDP, the last `count`, for failure messages.
    const engineNotes = (count = 30) => shown(transcript.filter((l) => !/^[a-z]=|^\.$/.test(l)).slice(-count));

    // Takes in what engine_peer has printed by now (it keeps printing while media flows).
    const catchUp = () => readUntil(tool, () => false, transcript, 200);

    async function noEngineError() {
      await catchUp();
      const error = transcript.find((l) => l.startsWith('error '));
      assert.equal(error, undefined, `engine_peer reported a failure; its output:\n${shown(transcript)}`);
    }

    function needsEcho(t) {
      if (unsupported) t.skip(unsupported);
      else assert.ok(echo, 'the echo was not negotiated (see the first test)');
      return Boolean(echo);
    }

    before(() => {
      tool = new Tool('engine_peer', ['--timeout', '90', '--echo'], { timeoutMs: 20000 });
    });
    after(async () => {
      if (browser.chrome) await closePeer(page(), PEER).catch(() => {});
      if (!tool) return;
      tool.writeLine('quit');
      const timer = setTimeout(() => tool.kill(), 5000);
      await tool.exit;
      clearTimeout(timer);
      tool.kill();
    });

    test('offer and answer both ways: the echoed audio and video tracks reach the page', async (t) => {
      const portLine = await tool.readLine();
      assert.match(portLine ?? '', /^port \d+$/, `engine_peer's first line\nstderr:\n${tool.stderr}`);
      if (!(await videoCodecsBothWays(page())).includes(codec.mime)) {
        unsupported = `this Chromium cannot send and receive ${codec.mime}`;
        t.skip(unsupported);
        return;
      }

      const offer = await createEchoCaller(page(), PEER, codec.mime);
      const browserMids = Object.fromEntries(splitSections(offer).media.map((m) => [m.kind, m.mid]));
      tool.writeSdp(offer);
      const reply = await tool.readSdp();
      assert.equal(reply.error, undefined, `engine_peer gave no answer: ${reply.error}`);
      const refused = await applyRemote(page(), PEER, 'answer', reply.sdp);
      assert.equal(refused, null, `Chromium refused the answer: ${refused}\n--- answer ---\n${reply.sdp}`);

      for (const kind of ['audio', 'video'])
        await engineLine((l) => l === `event MediaAnnounced ${browserMids[kind]} ${kind} sendrecv`, 5000, `MediaAnnounced for ${kind}`);

      const echoOffer = await engineOffer(5000);
      const own = splitSections(echoOffer).media.filter((m) => !Object.values(browserMids).includes(m.mid));
      assert.deepEqual(own.map((m) => m.kind).sort(), ['audio', 'video'], `the echo offer's new media:\n${echoOffer}`);
      for (const m of own) {
        assert.ok(m.has('a=sendonly'), `media ${m.mid} of the echo offer is not send-only:\n${echoOffer}`);
        assert.ok(m.attr('msid').some((v) => v.startsWith('echo ')), `media ${m.mid} is not in the stream "echo":\n${echoOffer}`);
      }
      const ownVideo = own.find((m) => m.kind === 'video');
      assert.ok(ownVideo.attr('rtpmap').some((v) => v.endsWith(` ${codec.rtpmap}`)),
        `the echo offer's video carries no ${codec.rtpmap}:\n${echoOffer}`);

      const answer = await answerEchoOffer(page(), PEER, echoOffer);
      assert.equal(answer.error, undefined, `Chromium refused the echo offer: ${answer.error}\n--- offer ---\n${echoOffer}`);
      tool.writeSdp(answer.sdp);
      const ownMids = Object.fromEntries(own.map((m) => [m.kind, m.mid]));
      for (const kind of ['audio', 'video']) {
        await engineLine((l) => l === `echoing ${browserMids[kind]} ${ownMids[kind]} ${kind}`, 5000,
          `"echoing" for the ${kind} (the page's answer applied)`);
      }

      const state = await waitConnectionState(page(), PEER, ['connected', 'failed', 'closed'], 10000).catch((err) =>
        assert.fail(`${err.message}\nengine_peer output:\n${shown(transcript)}`));
      assert.equal(state, 'connected', `page connection state; engine_peer output:\n${shown(transcript)}`);
      await engineLine((l) => l === 'event ConnectionEstablished', 5000, 'ConnectionEstablished');

      const tracks = await echoTracks(page(), PEER);
      assert.deepEqual(
        tracks.received.map((r) => `${r.kind} ${r.mid} ${r.streams.join(',')}`).sort(),
        [`audio ${ownMids.audio} echo`, `video ${ownMids.video} echo`],
        `tracks the page received: ${JSON.stringify(tracks)}`,
      );
      for (const kind of ['audio', 'video']) {
        const transceiver = tracks.transceivers.find((x) => x.mid === ownMids[kind]);
        assert.equal(transceiver?.currentDirection, 'recvonly', `the page's transceiver for ${ownMids[kind]}: ${JSON.stringify(transceiver)}`);
      }

      // The engine's answer must let the page send the one codec it offered.
      const mids = Object.values(ownMids);
      const sending = await waitEchoStats(page(), PEER, mids, (s) => Boolean(s.sent.video?.codec), Date.now() + 10000);
      assert.ok(sending.ok, `the page sends no video:\n${figures(sending.stats)}`);
      assert.equal(sending.stats.sent.video.codec.toLowerCase(), codec.mime, `the page's outgoing video codec`);
      await noEngineError();

      echo = {
        audio: { browserMid: browserMids.audio, ownMid: ownMids.audio },
        video: { browserMid: browserMids.video, ownMid: ownMids.video },
        mids,
        since: Date.now(),
      };
    });

    test('the page decodes its own video (growing, at least 320x240) and audio (energy above 0)', async (t) => {
      if (!needsEcho(t)) return;
      const { audio, video, mids } = echo;
      const decoded = (s) => {
        const v = s.received[video.ownMid];
        const a = s.received[audio.ownMid];
        return v?.framesDecoded > 0 && v.frameWidth >= 320 && v.frameHeight >= 240 && a?.totalAudioEnergy > 0;
      };
      const first = await waitEchoStats(page(), PEER, mids, decoded, echo.since + DECODE_WITHIN_MS);
      const tracks = await echoTracks(page(), PEER);
      const report = (stats) =>
        `${figures(stats)}\ntracks received: ${JSON.stringify(tracks.received)}\nengine_peer output:\n${engineNotes()}`;
      assert.ok(first.ok, `within ${DECODE_WITHIN_MS} ms of the echo: want video decoded at 320x240 or more and ` +
        `audio energy above 0:\n${report(first.stats)}`);
      assert.equal(first.stats.received[video.ownMid].codec?.toLowerCase(), codec.mime, `the echoed video's codec:\n${report(first.stats)}`);

      const before = first.stats.received[video.ownMid].framesDecoded;
      const later = await waitEchoStats(page(), PEER, mids, (s) => s.received[video.ownMid]?.framesDecoded > before,
        Date.now() + 3000);
      assert.ok(later.ok, `frames decoded stayed at ${before}:\n${report(later.stats)}`);
      t.diagnostic(`video ${JSON.stringify(later.stats.received[video.ownMid])}`);
      t.diagnostic(`audio ${JSON.stringify(later.stats.received[audio.ownMid])}`);
      await noEngineError();
    });

    test(`feedback: the page's bandwidth estimate climbs above ${MIN_ESTIMATE / 1e6} Mbit/s, video not limited by bandwidth`, async (t) => {
      if (!needsEcho(t)) return;
      // The encoder follows the estimate a moment later: both must hold by the same deadline.
      const climbed = (s) => s.pair?.availableOutgoingBitrate > MIN_ESTIMATE;
      const unlimited = (s) => Boolean(s.sent.video) && s.sent.video.qualityLimitationReason !== 'bandwidth';
      const result = await waitEchoStats(page(), PEER, echo.mids, (s) => climbed(s) && unlimited(s),
        echo.since + ESTIMATE_WITHIN_MS);
      const report = `${figures(result.stats)}\nengine_peer output:\n${engineNotes()}`;
      assert.ok(climbed(result.stats), `availableOutgoingBitrate within ${ESTIMATE_WITHIN_MS} ms of the echo:\n${report}`);
      assert.ok(unlimited(result.stats), `the page's video is limited by bandwidth ${ESTIMATE_WITHIN_MS} ms after the echo:\n${report}`);
      t.diagnostic(`pair ${JSON.stringify(result.stats.pair)}`);
      t.diagnostic(`sent video ${JSON.stringify(result.stats.sent.video)}`);
      await noEngineError();
      for (const l of transcript.filter((l) => /^(echo-|keyframe-)/.test(l))) t.diagnostic(`engine_peer: ${l}`);
    });

    // What Chromium sends is read by the engine's own RTCP parsers: its reports, SDES and the
    // transport-wide feedback on the echoed media, with no packet of which nothing parses.
    test("the page's RTCP parses: sender and receiver reports, SDES, transport-wide feedback", async (t) => {
      if (!needsEcho(t)) return;
      tool.writeLine('rtcp-counts');
      const line = await engineLine((l) => l.startsWith('rtcp-counts '), 5000, 'rtcp-counts reply');
      const words = line.split(' ').slice(1);
      const counts = {};
      for (let i = 0; i + 1 < words.length; i += 2) counts[words[i]] = Number(words[i + 1]);
      for (const kind of ['sr', 'rr', 'sdes', 'tf']) assert.ok(counts[kind] > 0, `no ${kind} parsed: ${line}`);
      assert.equal(counts.unparsed, 0, line);
      t.diagnostic(line);
    });
  });
}
