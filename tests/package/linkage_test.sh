#!/usr/bin/env bash
# The program loads no FFmpeg library at all, directly or through another library: FFmpeg
# parses strangers' media in the audio converter's process only, which does link it.
#   linkage_test.sh PROGRAM CONVERTER
set -euo pipefail
program=$1
converter=$2
ffmpeg='lib(avformat|avcodec|avutil|avfilter|avdevice|swresample|swscale|postproc)\.so'
if found=$(ldd "$program" | grep -E "$ffmpeg"); then
  echo "FAIL: $program loads FFmpeg:" >&2
  echo "$found" >&2
  exit 1
fi
if ! ldd "$converter" | grep -E 'libavformat\.so' >/dev/null; then
  echo "FAIL: $converter does not load libavformat" >&2
  exit 1
fi
echo "$(ldd "$program" | wc -l) libraries for $(basename "$program"), none of FFmpeg's"
