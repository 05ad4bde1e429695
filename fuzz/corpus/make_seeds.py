#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from a real browser's traffic.

  VORN_DUMP_TRAFFIC=/tmp/dump ctest --test-dir build -R browser_media_echo
  fuzz/corpus/make_seeds.py /tmp/dump

engine_peer (tests/tools/engine_peer.cpp) writes, per process, the first datagrams of each
kind as received and the first SRTP and SRTCP packets decrypted. media_echo runs one
engine_peer per video codec, in the order VP8, VP9, H.264, each with Chromium's Opus audio.
From those this picks a few packets per target, small enough to keep the corpora at a few KB.
parse_description_fuzz's seeds are not made here: they are the Chromium and Firefox offers of
tests/fixtures/sdp, copied.
"""
import collections
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CODEC_ORDER = ["vp8", "vp9", "h264"]
OPUS_PT = 111  # Chromium's number for Opus
# depacketize_fuzz's first byte: Opus, VP8, VP9, H.264 mode 0, H.264 mode 1.
DEPACKETIZE_CHOICE = {"opus": 0, "vp8": 1, "vp9": 2, "h264": 4}
# connected_engine_fuzz's operations and its video media's payload numbers (engine_defaults,
# its codecs' numbers each followed by their retransmission number): VP8, H.264 (mode 1,
# 42001f), VP9 (profile 0).
OPS = dict(raw=0, stranger=1, rtp=2, built_rtp=3, rtcp=4, built_rtcp=5, sctp_xor=6, sctp_chunks=7, replay=8,
           time=9, sfu_sample=10, sfu_keyframe=11, browser_sample=12, channel=13)
VIDEO_PT_INDEX = {"vp8": 0, "h264": 2, "vp9": 16}
# Video payloads are cut to this many bytes: their descriptors and first bytes are what the
# depacketizers read; whole packets would make the corpora a hundred times larger.
CUT = 120


def rtp_fields(packet):
    """(payload type, marker, sequence, timestamp, ssrc, payload) of a plain RTP packet."""
    b0, b1, seq, ts, ssrc = struct.unpack_from("!BBHII", packet)
    at = 12 + 4 * (b0 & 0x0F)
    if b0 & 0x10:
        (words,) = struct.unpack_from("!H", packet, at + 2)
        at += 4 + 4 * words
    end = len(packet)
    if b0 & 0x20 and end > at:
        end -= packet[-1]
    return b1 & 0x7F, b1 >> 7, seq, ts, ssrc, packet[at:end]


def load(dump):
    """Per process (in start order): its RTP packets, RTCP packets and raw datagrams."""
    runs = collections.defaultdict(lambda: {"rtp": [], "rtcp": [], "raw": []})
    for name in os.listdir(dump):
        pid, kind, rest = name.split("-", 2)
        number = int(rest.split("-")[-1].split(".")[0])
        with open(os.path.join(dump, name), "rb") as f:
            data = f.read()
        key = "raw" if kind == "datagram" else kind
        runs[int(pid)][key].append((number, rest, data))
    ordered = []
    for pid in sorted(runs):
        run = {k: [d for _, _, d in sorted(v)] if k != "raw" else sorted(v) for k, v in runs[pid].items()}
        ordered.append(run)
    return ordered


def body(data):
    data = bytes(data[:4095])
    if len(data) < 0xF0:
        return bytes([len(data)]) + data
    return bytes([0xF0 | len(data) >> 8, len(data) & 0xFF]) + data


def record(op, *parts):
    return bytes([OPS[op]]) + b"".join(parts)


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def media_split(run):
    """The run's audio packets and its main video stream's packets (the commonest video number)."""
    audio = [p for p in run["rtp"] if rtp_fields(p)[0] == OPUS_PT]
    video = [p for p in run["rtp"] if rtp_fields(p)[0] != OPUS_PT and len(rtp_fields(p)[5]) > 0]
    counts = collections.Counter(rtp_fields(p)[0] for p in video)
    main = counts.most_common(1)[0][0] if counts else None
    return audio, [p for p in video if rtp_fields(p)[0] == main]


def frames(packets):
    """Complete frames (runs of consecutive sequence numbers sharing a timestamp, the last marked)."""
    out, current = [], []
    for p in packets:
        pt, marker, seq, ts, _, payload = rtp_fields(p)
        if current and (ts != current[-1][1] or seq != (current[-1][0] + 1) & 0xFFFF):
            current = []
        current.append((seq, ts, payload))
        if marker:
            out.append([c[2] for c in current])
            current = []
    return out


def fragmented_frames(packets, count):
    """The first `count` frames of two or more packets (the first one, a key frame, included)."""
    return [f for f in frames(packets) if len(f) >= 2][:count]


def built_rtp(packet, video, codec, previous_ts):
    pt, marker, _, ts, _, payload = rtp_fields(packet)
    payload = payload[:CUT]
    step = 0 if previous_ts is None else min(255, ((ts - previous_ts) & 0xFFFFFFFF) // 90)
    ssrc_choice = 1 if video else 0
    pt_choice = VIDEO_PT_INDEX[codec] if video else 0
    flags = 0x06 | marker  # MID and transport-wide sequence number
    return record("built_rtp", body(bytes([ssrc_choice, pt_choice, flags, 1, step]) + payload)), ts


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runs = load(sys.argv[1])
    if len(runs) < len(CODEC_ORDER):
        sys.exit(f"{len(runs)} engine_peer runs in the dump, want {len(CODEC_ORDER)} (VP8, VP9, H.264)")
    runs = runs[-len(CODEC_ORDER):]

    for codec, run in zip(CODEC_ORDER, runs):
        audio, video = media_split(run)
        # depacketize: a few whole frames as they came.
        for i, frame in enumerate(fragmented_frames(video, 2)):
            write("depacketize_fuzz", f"chromium-{codec}-{i}",
                  bytes([DEPACKETIZE_CHOICE[codec]]) + b"".join(body(p[:CUT]) for p in frame))
        if codec == "vp8":
            write("depacketize_fuzz", "chromium-opus", bytes([0]) + body(rtp_fields(audio[len(audio) // 2])[5]))
        # parse_rtp_rtcp: one audio packet, the smallest video packet, and each kind of RTCP.
        write("parse_rtp_rtcp_fuzz", f"chromium-{codec}-rtp", min(video, key=len)[:12 + 64 + CUT])
        if codec == "vp8":
            write("parse_rtp_rtcp_fuzz", "chromium-opus-rtp", audio[len(audio) // 2])
        seen = set()
        for p in run["rtcp"]:
            kinds = []
            at = 0
            while at + 4 <= len(p):
                kinds.append((p[at + 1], p[at] & 0x1F))
                at += 4 + 4 * struct.unpack_from("!H", p, at + 2)[0]
            key = tuple(kinds)
            if key in seen or len(seen) >= 4 or len(p) > 400:
                continue
            seen.add(key)
            write("parse_rtp_rtcp_fuzz", f"chromium-{codec}-rtcp-{len(seen)}", p)
        # connected_engine: the video frames and some audio onto the connected engine's media,
        # with time passing, then Chromium's RTCP as it came.
        seed, previous = b"", None
        for p in [p for f in fragmented_frames(video, 2) for p in video if rtp_fields(p)[5] in f]:
            r, previous = built_rtp(p, True, codec, previous)
            seed += r + record("time", bytes([5]))
        previous = None
        for p in audio[:4]:
            r, previous = built_rtp(p, False, codec, previous)
            seed += r + record("time", bytes([20]))
        write("connected_engine_fuzz", f"chromium-{codec}-media", seed + record("time", bytes([60])))
        rtcp = b"".join(record("rtcp", body(p)) + record("time", bytes([10])) for p in run["rtcp"][:6] if len(p) < 300)
        write("connected_engine_fuzz", f"chromium-{codec}-rtcp", rtcp)

    # parse_datagram and the raw records: Chromium's STUN, DTLS and SRTP as received.
    first = runs[0]["raw"]
    raw_seed = b""
    for number, rest, data in first:
        kind = rest.split("-")[0]
        if number < 2 and len(data) < 1300:
            write("parse_datagram_fuzz", f"chromium-kind{kind}-{number}", data)
            raw_seed += record("raw", body(data))
    write("connected_engine_fuzz", "chromium-raw", raw_seed)
    operation_seeds(runs[0])


def operation_seeds(vp8_run):
    """connected_engine_fuzz: one record of each kind, on Chromium's payloads where they take one."""
    audio, video = media_split(vp8_run)
    key_frame = rtp_fields(video[0])[5][:CUT]
    opus = rtp_fields(audio[len(audio) // 2])[5]
    time = lambda ms: record("time", bytes([ms]))
    block = bytes([0, 3, 1]) + struct.pack("!IHII", 1000, 30, 0, 0)
    feedback = [
        bytes([4, 1, 1, 3, 1, 2, 3, 4]),                                   # NACK of four sent packets
        bytes([5, 1, 1]),                                                  # PLI
        bytes([6, 1, 0, 1, 7]),                                            # FIR
        bytes([0, 1]) + struct.pack("!QIHI", 0xE000000000000000, 90000, 10, 9000) + bytes([1]) + block,  # SR
        bytes([1, 0, 1]) + block,                                          # RR
        bytes([2, 0, 5]) + b"fuzz!",                                       # SDES
        bytes([7, 1]) + struct.pack("!I", 3_000_000) + bytes([1]),         # REMB
        bytes([8, 1, 1]) + struct.pack("!HI", 1, 1) + bytes([0, 4, 1, 1, 0, 1]),  # transport-wide
        bytes([3, 0]),                                                     # BYE
    ]
    seed = (record("sfu_sample", bytes([1, 0x80, 3]), body(key_frame)) + time(30) +
            record("sfu_sample", bytes([0, 0x80, 2]), body(opus)) + time(30) +
            record("sfu_sample", bytes([1, 0x80, 3]), body(key_frame[:40])) + time(30))
    for message in feedback:
        seed += record("built_rtcp", body(bytes([0]) + message)) + time(20)
    write("connected_engine_fuzz", "ops-feedback", seed + time(200))

    heartbeat = bytes.fromhex("0400000c00010008deadbeef")
    seed = (record("channel", bytes([0]), body(b"hello")) + record("channel", bytes([1]), body(bytes(range(40)))) +
            time(20) + record("sctp_xor", bytes([0]), body(bytes([20, 1, 30, 0x80]))) +
            record("sctp_chunks", bytes([1]), body(heartbeat)) + time(50))
    write("connected_engine_fuzz", "ops-sctp", seed)

    seed = (record("browser_sample", bytes([1, 0, 3]), body(key_frame)) + time(10) +
            record("browser_sample", bytes([0, 0, 2]), body(opus)) + time(10) +
            record("replay", bytes([0]), body(b"")) + record("replay", bytes([5]), body(bytes([40, 1]))) +
            record("stranger", body(opus)) + record("sfu_keyframe", bytes([1])) + time(5) +
            record("sfu_keyframe", bytes([3])) + record("sfu_keyframe", bytes([7])) + time(100))
    write("connected_engine_fuzz", "ops-samples-keyframes", seed)

    # A first byte from 0x80 picks the pair whose browser side sends simulcast (layers h, q, f):
    # each layer on an SSRC of its own, told by its rid, then a retransmission told by its
    # repaired rid.
    seed = b""
    for layer in range(3):
        for p in [p for p in video if rtp_fields(p)[5] in fragmented_frames(video, 1)[0]]:
            ssrc_choice = 1 | 2 << 1 | layer << 3
            flags = 0x0E | rtp_fields(p)[1] | layer << 6
            seed += record("built_rtp", body(bytes([ssrc_choice, 0, flags, 1, 0]) + rtp_fields(p)[5][:CUT]))
        seed += time(10)
    seed += record("built_rtp", body(bytes([1 | 2 << 1 | 4 << 3, 1, 0x16, 1, 0]) + b"\x00\x01" + key_frame[:40]))
    seed += record("sfu_keyframe", bytes([1 | 4])) + time(100)
    seed = bytes([0x80 + (OPS["built_rtp"] - 0x80 % len(OPS)) % len(OPS)]) + seed[1:]
    write("connected_engine_fuzz", "ops-simulcast", seed)


if __name__ == "__main__":
    main()
