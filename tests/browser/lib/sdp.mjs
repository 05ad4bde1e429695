// Small SDP reading helpers for assertions (not a parser: just lines and media sections).

export function sdpLines(sdp) {
  return sdp.split(/\r\n/).filter((line) => line !== '');
}

// { session: [lines], media: [{ kind, port, mLine, lines, mid, attr(name) }] }
export function splitSections(sdp) {
  const session = [];
  const media = [];
  for (const line of sdpLines(sdp)) {
    if (line.startsWith('m=')) {
      const [kind, port] = line.slice(2).split(' ');
      media.push({ kind, port: Number(port), mLine: line, lines: [] });
    } else if (media.length > 0) {
      media[media.length - 1].lines.push(line);
    } else {
      session.push(line);
    }
  }
  for (const section of media) {
    section.mid = section.lines.find((l) => l.startsWith('a=mid:'))?.slice('a=mid:'.length);
    section.has = (line) => section.lines.includes(line);
    section.attr = (name) => section.lines.filter((l) => l.startsWith(`a=${name}:`)).map((l) => l.slice(name.length + 3));
  }
  return { session, media };
}
