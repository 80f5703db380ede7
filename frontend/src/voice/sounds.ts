// The feedback sounds: played once on the system's default output; a failure is ignored.

export function playSound(file: string): void {
  try {
    const audio = new Audio(`/sounds/${file}`);
    void audio.play()?.catch(() => {});
  } catch {
    /* no sound: nothing else depends on it */
  }
}
