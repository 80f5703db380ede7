// Moving the microphone to another input without a gap in what is sent, and without losing the
// capture when the new input cannot be opened: the new capture is opened first, swapped in, and
// only then is the old one stopped.

/**
 * The capture under the room's microphone (the input track the browser opened, not what the room
 * sends: a processor may stand between the two), and how to put another one in its place.
 */
export interface CaptureHolder {
  current(): MediaStreamTrack;
  swap(next: MediaStreamTrack): Promise<void>;
}

/** Opens the new capture, swaps it in, stops the old one; on any failure the old one stays live. */
export async function switchCapture(holder: CaptureHolder, open: () => Promise<MediaStreamTrack>): Promise<void> {
  const old = holder.current();
  const next = await open();
  try {
    await holder.swap(next);
  } catch (e) {
    next.stop();
    throw e;
  }
  if (old !== next) old.stop();
}
