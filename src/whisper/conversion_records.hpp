#pragma once

#include <cstddef>

// What the audio converter (the child process that demuxes and decodes media) tells the
// program on its standard output: records of a kind letter and a UTF-8 text, each ended by a
// NUL byte. The program logs the lines under its own target and takes the error as the
// conversion's.
namespace sorvanel::whisper::conversion_records {

inline constexpr char info = 'I';   // an info line of the conversion's log
inline constexpr char warn = 'W';   // a warn line
inline constexpr char error = 'E';  // the error that ended the conversion (exit status 1)

// Longest text of a record the program takes; the rest is cut off.
inline constexpr std::size_t max_text_bytes = 4096;

}  // namespace sorvanel::whisper::conversion_records
