#!/usr/bin/python3
"""Writes a small voice activity model in whisper.cpp's ggml Silero layout, whose speech
probability follows the energy of each 512-sample chunk.

The layout is the one whisper.cpp's Silero converter writes and its loader reads: the magic,
the model type and version, the window and context sizes, the four encoder convolutions'
channels and kernels, the LSTM's and the final convolution's sizes, then the tensors (n_dims,
name length, type, shape, name, data), the STFT basis last.

The weights are chosen, not trained. whisper.cpp's graph for one chunk of 512 samples:
reflect-pad by 64, a convolution with the STFT basis (kernel 256, stride 128: 4 frames of
real and imaginary parts), magnitudes, four convolutions with ReLU, an LSTM cell, ReLU, a
final convolution and a sigmoid.

- The basis: Hann-windowed cosines and sines of the bins from 250 Hz to 3000 Hz (the band the
  program keeps of a recording), so that a magnitude is the amplitude of the signal there.
- The encoder adds the magnitudes of the band over the four frames into one channel: E, which
  grows with the chunk's level (white noise of RMS r gives about 1560 r, a tone of amplitude a
  about 512 a).
- The LSTM keeps nothing from one chunk to the next (its forget gate is shut) and writes
  tanh(tanh(ALPHA * E - BETA)) in its first unit; the final convolution turns that into a
  probability of speech that is about 0.003 below E = THRESHOLD / 2 (quiet noise, silence),
  0.5 at THRESHOLD and above 0.99 from twice that.

THRESHOLD sits at white noise of about -36 dBFS: noise at -50 dBFS is no speech, a voice at
ordinary level is.

Only the standard library is used; tests and benchmarks run this at their start.
"""

import argparse
import math
import struct

MAGIC = 0x67676D6C
F32, F16 = 0, 1

WINDOW = 512
CONTEXT = 64
N_FFT = 256
BINS = N_FFT // 2 + 1  # 129 real and 129 imaginary channels
ENCODER = [(129, 128), (128, 64), (64, 64), (64, 128)]
KERNEL = 3
HIDDEN = 128
RATE = 16000

# The band whose magnitudes count, as STFT bins of 62.5 Hz.
FIRST_BIN = 4   # 250 Hz
LAST_BIN = 48   # 3000 Hz

THRESHOLD = 25.0
# The first unit's cell gate tanh(ALPHA * E - BETA): 0.425 at the threshold (where the final
# logit crosses 0), 3 at twice it.
ALPHA = 2.575 / THRESHOLD
BETA = 2.15
# The final convolution: -6 for no energy, +6 for the most.
FINAL_WEIGHT = 15.76
FINAL_BIAS = -6.0
# Gates held shut or open.
OPEN = 10.0


def tensor(out, name, shape, ttype, values):
    """shape in ggml order (innermost first); values: {flat index: value} over zeros."""
    n = 1
    for d in shape:
        n *= d
    encoded = name.encode()
    out.write(struct.pack("<3i", len(shape), len(encoded), ttype))
    out.write(struct.pack("<%di" % len(shape), *shape))
    out.write(encoded)
    fmt, width = ("e", 2) if ttype == F16 else ("f", 4)
    data = bytearray(n * width)
    for index, value in values.items():
        struct.pack_into("<" + fmt, data, index * width, value)
    out.write(bytes(data))


def write_model(out):
    out.write(struct.pack("<i", MAGIC))
    kind = b"silero-16k"
    out.write(struct.pack("<i", len(kind)))
    out.write(kind)
    out.write(struct.pack("<3i", 6, 2, 0))
    out.write(struct.pack("<2i", WINDOW, CONTEXT))
    out.write(struct.pack("<i", len(ENCODER)))
    for channels_in, channels_out in ENCODER:
        out.write(struct.pack("<3i", channels_in, channels_out, KERNEL))
    out.write(struct.pack("<2i", HIDDEN, HIDDEN))  # LSTM input and hidden size
    out.write(struct.pack("<2i", HIDDEN, 1))  # final convolution in and out

    # Encoder weights [kernel, in, out]: index out * in * kernel + in_channel * kernel + tap.
    band = range(FIRST_BIN, LAST_BIN + 1)
    layers = [
        # Each frame's magnitudes of the band, from the centre tap.
        [(c, 1, 1.0) for c in band],
        # Stride 2 over 4 frames: frames 0+1 and 2+3 ...
        [(0, 1, 1.0), (0, 2, 1.0)],
        # ... and those two into one.
        [(0, 1, 1.0), (0, 2, 1.0)],
        [(0, 1, 1.0)],
    ]
    for i, ((channels_in, channels_out), taps) in enumerate(zip(ENCODER, layers)):
        prefix = "_model.encoder.%d.reparam_conv" % i
        weights = {c * KERNEL + tap: w for c, tap, w in taps}  # output channel 0
        tensor(out, prefix + ".weight", [KERNEL, channels_in, channels_out], F16, weights)
        tensor(out, prefix + ".bias", [channels_out], F32, {})

    # LSTM, gates in the order input, forget, cell, output; row j of [input, 4 * hidden].
    gates = 4 * HIDDEN
    weight_ih = {2 * HIDDEN * HIDDEN + 0: ALPHA}  # cell gate of unit 0 reads E
    tensor(out, "_model.decoder.rnn.weight_ih", [HIDDEN, gates], F32, weight_ih)
    tensor(out, "_model.decoder.rnn.weight_hh", [HIDDEN, gates], F32, {})
    bias = {0 * HIDDEN: OPEN, 1 * HIDDEN: -OPEN, 2 * HIDDEN: -BETA, 3 * HIDDEN: OPEN}
    tensor(out, "_model.decoder.rnn.bias_ih", [gates], F32, bias)
    tensor(out, "_model.decoder.rnn.bias_hh", [gates], F32, {})

    # The converter squeezes the final convolution to [128] and its bias to a scalar.
    tensor(out, "_model.decoder.decoder.2.weight", [HIDDEN], F16, {0: FINAL_WEIGHT})
    tensor(out, "_model.decoder.decoder.2.bias", [], F32, {0: FINAL_BIAS})

    # STFT basis [kernel, 1, channels]: channel k the real part of bin k, 129 + k its
    # imaginary part.
    basis = {}
    for k in band:
        for t in range(N_FFT):
            hann = 0.5 - 0.5 * math.cos(2 * math.pi * t / N_FFT)
            angle = 2 * math.pi * k * t / N_FFT
            basis[k * N_FFT + t] = hann * math.cos(angle)
            basis[(BINS + k) * N_FFT + t] = -hann * math.sin(angle)
    tensor(out, "_model.stft.forward_basis_buffer", [N_FFT, 1, 2 * BINS], F16, basis)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="model file to write")
    args = parser.parse_args()
    with open(args.out, "wb") as out:
        write_model(out)


if __name__ == "__main__":
    main()
