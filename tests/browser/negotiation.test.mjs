// The engine's negotiation against a real Chromium: the browser's offers are answered by the
// engine (answer_tool answer) and Chromium accepts the answers; the engine's own offer with two
// send-only media is accepted by Chromium, whose answer the engine completes (answer_tool offer).
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromiumForSuite } from './lib/chromium.mjs';
import { answerRemoteOffer, applyRemote, closePeers, createBrowserOffer, transceiverSummary } from './lib/peer.mjs';
import { splitSections } from './lib/sdp.mjs';
import { Tool } from './lib/tools.mjs';

const browser = chromiumForSuite();
const { skip } = browser;
const HOST_PORT = 50000;

async function engineAnswer(offerSdp) {
  const tool = new Tool('answer_tool', ['answer', String(HOST_PORT)]);
  try {
    tool.writeSdp(offerSdp);
    const reply = await tool.readSdp();
    const { code } = await tool.finish();
    assert.equal(reply.error, undefined, `answer_tool refused the offer: ${reply.error}\n--- offer ---\n${offerSdp}`);
    assert.equal(code, 0, `answer_tool exit status\nstderr:\n${tool.stderr}`);
    return reply.sdp;
  } finally {
    tool.kill();
  }
}

// What every engine answer to a Chromium offer (audio, video, data channel) must hold.
function checkAnswerShape(offerSdp, answerSdp) {
  const offer = splitSections(offerSdp);
  const answer = splitSections(answerSdp);
  assert.equal(answer.media.length, offer.media.length, 'one answer section per offer section');
  answer.media.forEach((section, i) => {
    const offered = offer.media[i];
    assert.equal(section.kind, offered.kind, `section ${i} kind`);
    assert.equal(section.mid, offered.mid, `section ${i} mid`);
    assert.notEqual(section.port, 0, `section ${i} (${section.kind}) rejected`);
    assert.ok(section.has('a=setup:passive'), `section ${i}: no a=setup:passive`);
    assert.equal(section.attr('fingerprint').filter((f) => f.startsWith('sha-256 ')).length, 1, `section ${i}: sha-256 fingerprint`);
    if (section.kind === 'audio' || section.kind === 'video') {
      assert.ok(section.has('a=recvonly'), `section ${i} (${section.kind}): no a=recvonly`);
    }
  });
  const candidates = answer.media.flatMap((s) => s.attr('candidate'));
  assert.ok(
    candidates.some((c) => c.includes(` udp `) && c.includes(` 127.0.0.1 ${HOST_PORT} typ host`)),
    `no host candidate 127.0.0.1:${HOST_PORT} in the answer: ${JSON.stringify(candidates)}`,
  );
  return answer;
}

// The browser's offer is answered by the engine and the browser accepts the answer; its
// audio and video senders then send only.
async function browserOfferRoundTrip(kind) {
  const offerSdp = await createBrowserOffer(browser.chrome.page, kind, kind);
  const answerSdp = await engineAnswer(offerSdp);
  const answer = checkAnswerShape(offerSdp, answerSdp);
  const refused = await applyRemote(browser.chrome.page, kind, 'answer', answerSdp);
  assert.equal(refused, null, `Chromium refused the answer: ${refused}\n--- answer ---\n${answerSdp}`);
  const transceivers = await transceiverSummary(browser.chrome.page, kind);
  assert.deepEqual(
    transceivers.map((t) => [t.kind, t.currentDirection]),
    [
      ['audio', 'sendonly'],
      ['video', 'sendonly'],
    ],
  );
  return { offerSdp, answerSdp, answer };
}

describe('Chromium offers, engine answers', () => {
  after(async () => {
    if (browser.chrome) await closePeers(browser.chrome.page);
  });

  test('audio, video and a data channel', { skip }, async () => {
    await browserOfferRoundTrip('av_dc');
  });

  test('simulcast video with rids h, m, l', { skip }, async () => {
    const { answer } = await browserOfferRoundTrip('simulcast');
    const video = answer.media.find((s) => s.kind === 'video');
    const simulcast = video.lines.filter((l) => l.startsWith('a=simulcast:'));
    assert.equal(simulcast.length, 1, `one a=simulcast line: ${JSON.stringify(simulcast)}`);
    assert.match(simulcast[0], /^a=simulcast:recv /);
    const layers = simulcast[0].slice('a=simulcast:recv '.length).split(';').flatMap((alt) => alt.split(','));
    assert.deepEqual([...layers].sort(), ['h', 'l', 'm']);
    for (const rid of ['h', 'm', 'l']) {
      assert.ok(video.attr('rid').some((r) => r === `${rid} recv` || r.startsWith(`${rid} recv `)), `no a=rid:${rid} recv`);
    }
    // Chromium keeps all three layers only when it accepted the answer's simulcast.
    const rids = await browser.chrome.page.evaluate(() => {
      const pc = window.vornPeers.simulcast;
      const sender = pc.getSenders().find((s) => s.track?.kind === 'video');
      return sender.getParameters().encodings.map((e) => e.rid);
    });
    assert.deepEqual(rids, ['h', 'm', 'l']);
  });

  test('H.264 preferred', { skip }, async () => {
    const { offerSdp, answer } = await browserOfferRoundTrip('h264');
    const offeredVideo = splitSections(offerSdp).media.find((s) => s.kind === 'video');
    const offeredH264 = new Set(
      offeredVideo.attr('rtpmap').filter((r) => / H264\/90000$/.test(r)).map((r) => r.split(' ')[0]),
    );
    const video = answer.media.find((s) => s.kind === 'video');
    const answeredH264 = video.attr('rtpmap').filter((r) => / H264\/90000$/.test(r)).map((r) => r.split(' ')[0]);
    assert.ok(answeredH264.length > 0, 'the answer keeps no H.264 payload type');
    for (const pt of answeredH264) assert.ok(offeredH264.has(pt), `answered H.264 payload type ${pt} was not offered as H.264`);
  });
});

describe('engine offers, Chromium answers', () => {
  after(async () => {
    if (browser.chrome) await closePeers(browser.chrome.page);
  });

  test('two send-only media', { skip }, async () => {
    const tool = new Tool('answer_tool', ['offer', String(HOST_PORT)]);
    try {
      const offer = await tool.readSdp();
      assert.equal(offer.error, undefined, `answer_tool gave no offer: ${offer.error}`);
      const sections = splitSections(offer.sdp).media;
      assert.deepEqual(sections.map((s) => s.kind), ['audio', 'video']);
      for (const section of sections) {
        assert.ok(section.has('a=sendonly'), `${section.kind}: no a=sendonly`);
        assert.ok(section.has('a=setup:actpass'), `${section.kind}: no a=setup:actpass`);
      }

      const reply = await answerRemoteOffer(browser.chrome.page, 'engine_offer', offer.sdp);
      assert.equal(reply.error, undefined, `Chromium refused the offer: ${reply.error}\n--- offer ---\n${offer.sdp}`);
      const browserAnswer = splitSections(reply.sdp).media;
      assert.deepEqual(browserAnswer.map((s) => [s.kind, s.has('a=recvonly')]), [
        ['audio', true],
        ['video', true],
      ]);
      const transceivers = await transceiverSummary(browser.chrome.page, 'engine_offer');
      assert.deepEqual(
        transceivers.map((t) => [t.kind, t.currentDirection]),
        [
          ['audio', 'recvonly'],
          ['video', 'recvonly'],
        ],
      );

      tool.writeSdp(reply.sdp);
      const result = await tool.readLine();
      const { code } = await tool.finish();
      assert.equal(result, 'ok', `answer_tool did not complete the offer\n--- browser answer ---\n${reply.sdp}`);
      assert.equal(code, 0);
    } finally {
      tool.kill();
    }
  });
});
