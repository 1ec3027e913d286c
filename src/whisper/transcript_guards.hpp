#pragma once

#include "whisper/recogniser.hpp"

// What Whisper writes where nobody speaks, taken out of a transcript after the recognition:
// the tags it puts for sounds, and a sentence it loops on.
namespace sorvanel::whisper {

// The transcript without
// - tags in square brackets ("[BLANK_AUDIO]", "[Music]", "[ Silence ]"), wherever they stand:
//   Whisper writes square brackets for nothing that is said;
// - segments that hold nothing but tags, in square or round brackets ("(music)",
//   "(upbeat music)"), and music signs: a word in round brackets inside speech ("it was (so)
//   cold") stays, it may have been said;
// - a segment repeated three or more times in a row (the same words, whatever the case and the
//   punctuation): one of them stays, from the start of the first to the end of the last. Twice
//   in a row is left alone; people do say a thing twice.
Transcript guard_transcript(Transcript transcript);

}  // namespace sorvanel::whisper
