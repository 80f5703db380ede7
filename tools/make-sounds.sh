#!/bin/sh
# Makes the page's four feedback sounds (frontend/public/sounds) from sine tones: two short notes
# each, falling for mute and deafen, rising for unmute and undeafen. Needs sox and lame (Debian).
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/frontend/public/sounds"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# note NAME FREQ LENGTH: one soft note with a quick attack and a fading tail
note() {
  sox -n -r 48000 -c 1 -b 16 "$tmp/$1.wav" synth "$3" sine "$2" sine "$(($2 * 2))" \
    remix - fade q 0.006 "$3" 0.05 gain -n -14
}

# sound FILE F1 F2 GAP: two notes with a short gap, written as a small mono mp3
sound() {
  note a "$2" 0.07
  note b "$3" 0.09
  sox -n -r 48000 -c 1 -b 16 "$tmp/gap.wav" trim 0 "$4"
  sox "$tmp/a.wav" "$tmp/gap.wav" "$tmp/b.wav" "$tmp/out.wav"
  lame --quiet -m m -b 64 --noreplaygain -t "$tmp/out.wav" "$out/$1"
}

sound mute_sound.mp3 660 440 0.03
sound unmute_sound.mp3 440 660 0.03
sound deafen_sound.mp3 523 330 0.05
sound undeafen_sound.mp3 330 523 0.05
ls -l "$out"
