#pragma once

#include <whisper.h>

#include "whisper/recogniser.hpp"

// The decoder's settings of a recognition, shared by this machine's recogniser and the requests
// to a recognition server, so that both decode alike.
namespace sorvanel::whisper {

// whisper.cpp's parameters for `options` (beam search with 5 beams, token timestamps split on
// words, the language and prompt of `options`, which must outlive them), without callbacks. An
// English-only model (`multilingual` false) is always given English.
whisper_full_params recognition_params(const RecognitionOptions& options, bool multilingual);

}  // namespace sorvanel::whisper
