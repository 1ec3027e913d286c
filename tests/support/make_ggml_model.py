#!/usr/bin/python3
"""Writes a small, valid ggml Whisper model whose transcript is known in advance.

whisper.cpp reads: the magic, eleven int32 hyper-parameters, the mel filters, the
vocabulary, then the tensors (n_dims, name length, type, shape, name, data).

The weights are chosen, not trained. Every attention output and MLP is zero (or, in the
filled profiles, small pseudo-random numbers that cost the same compute as a trained model)
but one: the MLP of the first decoder block maps each token of a fixed chain to the next.
The start-of-transcript token and the chain's tokens have one-hot embeddings in dimensions
of their own; the MLP's hidden unit for the pair (a, b) fires only on a's dimension and
adds a large vector in b's, so that through the final layer norm (weight SCALE) the logits
of b stand far above all others. The next token depends on the current one alone, not on
its position, so the chain holds in every 30-second window whatever text of the windows
before whisper.cpp puts in front of the prompt. For any audio the decoder steps through:

    <|0.00|> word word ... <|end|> <|endoftext|>

which whisper.cpp turns into exactly one segment per window, from its start to the end time,
with the words as its text. The vocabulary has the real English-only layout (51864 tokens,
end-of-text 50256, start of transcript 50257, timestamps from 50363), so whisper.cpp's own
special-token rules apply unchanged.

With --multilingual LANG the model has the multilingual layout instead (51865 tokens:
end-of-text 50257, start of transcript 50258, the language tokens after it, translate 50358,
transcribe 50359, timestamps from 50364). There whisper.cpp gives the decoder
<|startoftranscript|> <|lang|> <|translate|> or <|transcribe|> before it samples, and its
language detection reads the scores after <|startoftranscript|> alone. So the start of
transcript steps to LANG's token (the detected language), translate to <|0.00|> and the
English words, transcribe to <|0.02|> and the --original-words:

    translate:  <|0.00|> word word ... <|end|> <|endoftext|>
    transcribe: <|0.02|> wort wort ... <|end|> <|endoftext|>

With --looping the decoder does what Whisper does on silence and noise: it loops on its
sentence, three segments of it, then writes a tag for the blank audio (English-only layout):

    <|0.00|> words <|1.00|> <|1.02|> words <|2.02|> <|2.04|> words <|3.04|> <|3.06|> [BLANK_AUDIO]
    <|4.00|> <|endoftext|>

The next token depends on the current one alone, so each loop has tokens of its own with the
same texts.

Only the standard library is used; tests and benchmarks run this at their start.
"""

import argparse
import random
import struct
import sys

MAGIC = 0x67676D6C
N_VOCAB = 51864  # English-only models
TOKEN_EOT = 50256
TOKEN_SOT = 50257
TOKEN_BEG = 50363
# The multilingual layout: one token more (the first language token shifts the rest by one).
N_VOCAB_MULTILINGUAL = 51865
ML_TOKEN_EOT = 50257
ML_TOKEN_SOT = 50258
ML_TOKEN_TRANSLATE = 50358
ML_TOKEN_TRANSCRIBE = 50359
ML_TOKEN_BEG = 50364
# whisper.cpp's language codes in the order of their ids (the language token of id i is the
# start of transcript + 1 + i).
LANGUAGES = (
    "en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no "
    "th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw "
    "gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa lb my bo tl "
    "mg as tt haw ln ha ba jw su"
).split()
SPACE_TOKEN = 220
FIRST_WORD_TOKEN = 1000
N_MELS = 80
N_FFT = 201
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
SCALE = 10.0
# What a chain step adds in the next token's dimension, against 1 in the current one's.
STEP = 10.0
F32, F16 = 0, 1

PROFILES = {
    # Small enough for tests: a recognition takes well under a second.
    "test": dict(state=32, heads=1, layers=1, fill=False, audio_ctx=N_AUDIO_CTX),
    # The real tiny model's dimensions, weights filled: a real model's compute.
    "tiny": dict(state=384, heads=6, layers=4, fill=True, audio_ctx=N_AUDIO_CTX),
    # The tiny model's dimensions, file size and load, but an encoder that sees the first
    # 3 seconds of each 30-second window (150 audio positions instead of 1500): about a
    # tenth of the encoder's compute, for long audio whose recognition is not what is timed.
    "tiny-short-encoder": dict(state=384, heads=6, layers=4, fill=True, audio_ctx=150),
}


class Writer:
    def __init__(self, out, fill, seed=7):
        self.out = out
        self.fill = fill
        rng = random.Random(seed)
        count = 1 << 15
        # One block of small values, repeated: cheap to write, same compute as any values.
        self.f16_block = struct.pack("<%de" % count, *(rng.uniform(-0.02, 0.02) for _ in range(count)))
        self.f32_block = struct.pack("<%df" % count, *(rng.uniform(-0.02, 0.02) for _ in range(count)))

    def raw(self, data):
        self.out.write(data)

    def i32(self, *values):
        self.out.write(struct.pack("<%di" % len(values), *values))

    def filled(self, n, ttype):
        block = self.f16_block if ttype == F16 else self.f32_block
        size = n * (2 if ttype == F16 else 4)
        while size > 0:
            piece = block[:size]
            self.out.write(piece)
            size -= len(piece)

    def tensor(self, name, shape, ttype, values=None, fill=False):
        """shape in ggml order (innermost first); values: None (zeros or fill), a float for
        every element, or a dict {flat index: value} over zeros (or fill)."""
        n = 1
        for d in shape:
            n *= d
        encoded = name.encode()
        self.i32(len(shape), len(encoded), ttype)
        self.i32(*shape)
        self.raw(encoded)
        fmt = "e" if ttype == F16 else "f"
        width = 2 if ttype == F16 else 4
        if isinstance(values, float):
            self.raw(struct.pack("<%d%s" % (n, fmt), *([values] * n)))
        elif isinstance(values, dict):
            if fill and self.fill:
                block = self.f16_block if ttype == F16 else self.f32_block
                data = bytearray((block * (n * width // len(block) + 1))[: n * width])
            else:
                data = bytearray(n * width)
            for index, value in values.items():
                struct.pack_into("<" + fmt, data, index * width, value)
            self.raw(bytes(data))
        elif fill and self.fill:
            self.filled(n, ttype)
        else:
            self.raw(bytes(n * width))


LOOPS = 3
BLANK_TAG = " [BLANK_AUDIO]"


def looping_steps(words):
    """The steps of --looping, and the texts of its tokens from FIRST_WORD_TOKEN on."""
    texts = list(words) * LOOPS + [BLANK_TAG]
    tokens = [TOKEN_SOT]
    for loop in range(LOOPS + 1):
        count = len(words) if loop < LOOPS else 1
        first = FIRST_WORD_TOKEN + loop * len(words)
        # Each segment takes a second, the next starts one step (0.02 s) after it.
        start = loop * 51
        tokens += [TOKEN_BEG + start] + [first + i for i in range(count)]
        tokens += [TOKEN_BEG + (start + 50 if loop < LOOPS else 200)]
    tokens.append(TOKEN_EOT)
    return N_VOCAB, list(zip(tokens, tokens[1:])), texts


def chain_steps(language, words, original_words, end_ticks):
    """The vocabulary size and the decoder's steps (token, next token)."""
    def chain(first, beg, eot, first_word, count):
        tokens = [first] + [first_word + i for i in range(count)] + [beg + end_ticks, eot]
        return list(zip(tokens, tokens[1:]))

    if language is None:
        return N_VOCAB, [(TOKEN_SOT, TOKEN_BEG)] + chain(
            TOKEN_BEG, TOKEN_BEG, TOKEN_EOT, FIRST_WORD_TOKEN, len(words))
    steps = [
        (ML_TOKEN_SOT, ML_TOKEN_SOT + 1 + LANGUAGES.index(language)),
        (ML_TOKEN_TRANSLATE, ML_TOKEN_BEG),
        (ML_TOKEN_TRANSCRIBE, ML_TOKEN_BEG + 1),
    ]
    steps += chain(ML_TOKEN_BEG, ML_TOKEN_BEG, ML_TOKEN_EOT, FIRST_WORD_TOKEN, len(words))
    original = chain(ML_TOKEN_BEG + 1, ML_TOKEN_BEG, ML_TOKEN_EOT,
                     FIRST_WORD_TOKEN + len(words), len(original_words))
    # Both chains end in the same timestamp, whose one step is already there.
    steps += original[:-1]
    return N_VOCAB_MULTILINGUAL, steps


def write_model(out, profile, words, end_ticks, language=None, original_words=(),
                looping=False):
    p = PROFILES[profile]
    state, heads, layers, audio_ctx = p["state"], p["heads"], p["layers"], p["audio_ctx"]
    if looping:
        n_vocab, steps, texts = looping_steps(words)
        # Wide enough for every loop's tokens.
        state = max(state, 64)
    else:
        n_vocab, steps = chain_steps(language, words, original_words, end_ticks)
        texts = list(words) + list(original_words)
    # Each token of a step, with its own dimension.
    dimension = {}
    for pair in steps:
        for token in pair:
            dimension.setdefault(token, len(dimension))
    if len(dimension) > state:
        sys.exit("too many words for the model's width")
    words = texts

    w = Writer(out, p["fill"])
    w.i32(MAGIC)
    # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
    # n_text_state, n_text_head, n_text_layer, n_mels, ftype (1 = f16)
    w.i32(n_vocab, audio_ctx, state, heads, layers, N_TEXT_CTX, state, heads, layers, N_MELS, 1)

    # Mel filters.
    w.i32(N_MELS, N_FFT)
    if p["fill"]:
        w.raw(struct.pack("<%df" % (N_MELS * N_FFT), *([0.01] * (N_MELS * N_FFT))))
    else:
        w.raw(bytes(N_MELS * N_FFT * 4))

    # Vocabulary up to the last word; whisper.cpp names the special tokens after it.
    vocab_len = FIRST_WORD_TOKEN + len(words)
    w.i32(vocab_len)
    for i in range(vocab_len):
        if i == SPACE_TOKEN:
            token = b" "
        elif i >= FIRST_WORD_TOKEN:
            token = words[i - FIRST_WORD_TOKEN].encode()
        else:
            token = b"<%d>" % i
        w.i32(len(token))
        w.raw(token)

    s = state

    # The chain's steps: hidden unit j reads the dimension of the step's token (after the
    # layer norm a one-hot stands at about sqrt(s - 1) there, below zero elsewhere, so the
    # GELU passes it alone) and writes STEP in the next token's dimension.
    active = (s - 1) ** 0.5
    step_in = {j * s + dimension[a]: 1.0 for j, (a, _) in enumerate(steps)}
    step_out = {dimension[b] * 4 * s + j: STEP / active for j, (_, b) in enumerate(steps)}

    def block(prefix, cross, chain_steps=False):
        w.tensor(prefix + "mlp_ln.weight", [s], F32, 1.0)
        w.tensor(prefix + "mlp_ln.bias", [s], F32)
        w.tensor(prefix + "mlp.0.weight", [s, 4 * s], F16, step_in if chain_steps else None,
                 fill=True)
        w.tensor(prefix + "mlp.0.bias", [4 * s], F32)
        w.tensor(prefix + "mlp.2.weight", [4 * s, s], F16, step_out if chain_steps else None,
                 fill=True)
        w.tensor(prefix + "mlp.2.bias", [s], F32)
        kinds = ["attn"] + (["cross_attn"] if cross else [])
        for kind in kinds:
            w.tensor(prefix + kind + "_ln.weight", [s], F32, 1.0)
            w.tensor(prefix + kind + "_ln.bias", [s], F32)
            w.tensor(prefix + kind + ".query.weight", [s, s], F16, fill=True)
            w.tensor(prefix + kind + ".query.bias", [s], F32)
            w.tensor(prefix + kind + ".key.weight", [s, s], F16, fill=True)
            w.tensor(prefix + kind + ".value.weight", [s, s], F16, fill=True)
            w.tensor(prefix + kind + ".value.bias", [s], F32)
            w.tensor(prefix + kind + ".out.weight", [s, s], F16, fill=True)
            w.tensor(prefix + kind + ".out.bias", [s], F32)

    # Encoder (its output only feeds cross-attention, whose output weights are zero or small).
    w.tensor("encoder.positional_embedding", [s, audio_ctx], F32, fill=True)
    w.tensor("encoder.conv1.weight", [3, N_MELS, s], F16, fill=True)
    w.tensor("encoder.conv1.bias", [1, s], F32)
    w.tensor("encoder.conv2.weight", [3, s, s], F16, fill=True)
    w.tensor("encoder.conv2.bias", [1, s], F32)
    w.tensor("encoder.ln_post.weight", [s], F32, 1.0)
    w.tensor("encoder.ln_post.bias", [s], F32)
    for i in range(layers):
        block("encoder.blocks.%d." % i, cross=False)

    # Decoder: the positions carry nothing (or fill) ...
    w.tensor("decoder.positional_embedding", [s, N_TEXT_CTX], F32, fill=True)
    # ... and each token that leads somewhere is the one-hot of its dimension.
    if p["fill"]:
        # Filled weights everywhere else: write the matrix row by row.
        encoded = b"decoder.token_embedding.weight"
        w.i32(2, len(encoded), F16)
        w.i32(s, n_vocab)
        w.raw(encoded)
        rng_row = w.f16_block[: s * 2]
        for token in range(n_vocab):
            if token in dimension:
                row = bytearray(s * 2)
                struct.pack_into("<e", row, dimension[token] * 2, 1.0)
                w.raw(bytes(row))
            else:
                w.raw(rng_row)
    else:
        embedding = {token * s + d: 1.0 for token, d in dimension.items()}
        w.tensor("decoder.token_embedding.weight", [s, n_vocab], F16, embedding)
    w.tensor("decoder.ln.weight", [s], F32, SCALE)
    w.tensor("decoder.ln.bias", [s], F32)
    for i in range(layers):
        block("decoder.blocks.%d." % i, cross=True, chain_steps=i == 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="model file to write")
    parser.add_argument("--profile", choices=sorted(PROFILES), default="test")
    parser.add_argument("--words", default=" Hello| from| the| test| model|.",
                        help="the transcript's tokens, separated by |")
    parser.add_argument("--multilingual", metavar="LANG", choices=LANGUAGES,
                        help="the multilingual layout, whose language detection finds LANG")
    parser.add_argument("--original-words", default=" Hallo| aus| dem| Testmodell|.",
                        help="with --multilingual: the tokens of a transcript that is not "
                        "translated, separated by |")
    parser.add_argument("--looping", action="store_true",
                        help="the sentence three times as three segments, then [BLANK_AUDIO]")
    parser.add_argument("--end", type=float, default=1.0,
                        help="end time of the one segment in seconds (0.02 s steps)")
    args = parser.parse_args()
    words = args.words.split("|")
    end_ticks = round(args.end / 0.02)
    if end_ticks < 1 or end_ticks > 1500:
        sys.exit("--end must lie between 0.02 and 30 seconds")
    if args.multilingual and end_ticks < 2:
        sys.exit("--end must come after 0.02 seconds, where the original words begin")
    with open(args.out, "wb") as out:
        write_model(out, args.profile, words, end_ticks, args.multilingual,
                    args.original_words.split("|") if args.multilingual else (), args.looping)


if __name__ == "__main__":
    main()
