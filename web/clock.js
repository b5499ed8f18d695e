// Media time of an hls.js player and wall-clock time, through the
// playlist's program date times (milliseconds since the epoch).

export function fragmentsOf(hls) {
  if (!hls || !hls.levels || !hls.levels.length)
    return [];
  const level = hls.levels[hls.currentLevel >= 0 ? hls.currentLevel : 0];
  return level && level.details ? level.details.fragments : [];
}

// Media time to wall-clock ms, through the fragment holding it.
export function wallOf(hls, mediaTime) {
  let f = null;
  for (const frag of fragmentsOf(hls)) {
    if (frag.start <= mediaTime + 1e-6)
      f = frag;
    else
      break;
  }
  if (!f || f.programDateTime == null)
    return null;
  return f.programDateTime + (mediaTime - f.start) * 1000;
}

// Wall-clock ms to media time: in the fragment holding it, or the start of
// the first fragment after it (a time in a gap plays from the gap's end).
export function mediaOf(hls, wall) {
  for (const frag of fragmentsOf(hls)) {
    const end = frag.programDateTime + frag.duration * 1000;
    if (wall < end)
      return frag.start + Math.max(0, wall - frag.programDateTime) / 1000;
  }
  return null;
}
