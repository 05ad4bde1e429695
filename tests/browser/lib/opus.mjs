// Judging a recording with Debian's opus-tools: opusinfo for the Ogg layout, opusdec for what
// it decodes to.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

// opusinfo exits 1 after any warning, and warns about things that every recording of this
// format has: the empty packet that ends the stream, long pages, a duration below the pre-skip
// for very short recordings, the zero granule of a recording without audio. Anything else it
// says (CRC holes, sequence gaps, a missing end of stream, bad headers) is a complaint.
const INHERENT = [
  'WARNING: Invalid zero byte packet in stream 1',
  'WARNING: stream 1 has high muxing delay',
  'ERROR: stream 1 has a negative duration:',
  'Negative or zero granulepos (0) on Opus stream outside of headers',
  'WARNING: stream 1 is empty',
];

// { complaints: [lines], output } of opusinfo on `path`; complaints is empty when it passes.
export function opusinfo(path) {
  const run = spawnSync('opusinfo', [path], { encoding: 'utf8' });
  if (run.error) throw run.error;
  const output = `${run.stdout}${run.stderr}`;
  const complaints = output
    .split('\n')
    .filter((line) => /WARNING|ERROR|granulepos/.test(line))
    .filter((line) => !INHERENT.some((known) => line.includes(known)));
  if (!output.includes('Encoded with vorn-webrtc-sfu')) complaints.push('no "Encoded with vorn-webrtc-sfu"');
  if (run.status !== 0 && run.status !== 1) complaints.push(`exit status ${run.status}`);
  if (run.status === 1 && !/WARNING|ERROR|granulepos/.test(output)) complaints.push('exit status 1 without a warning');
  return { complaints, output };
}

// Seconds of audio that opusdec decodes `path` to (48 kHz WAV written to `wavPath`).
export function decodedSeconds(path, wavPath) {
  const run = spawnSync('opusdec', ['--quiet', '--force-wav', '--rate', '48000', path, wavPath], { encoding: 'utf8' });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`opusdec ${path} exited ${run.status}: ${run.stderr}`);
  const wav = readFileSync(wavPath);
  let channels = 1;
  for (let offset = 12; offset + 8 <= wav.length; ) {
    const id = wav.toString('latin1', offset, offset + 4);
    const size = wav.readUInt32LE(offset + 4);
    if (id === 'fmt ') channels = wav.readUInt16LE(offset + 10);
    // opusdec leaves the data size at its maximum when it cannot seek back: count what is there.
    if (id === 'data') return Math.min(size, wav.length - offset - 8) / (48000 * 2 * channels);
    offset += 8 + size + (size & 1);
  }
  throw new Error(`opusdec wrote no data chunk to ${wavPath}`);
}
