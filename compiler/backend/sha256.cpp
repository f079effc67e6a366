// SHA-256 (see sha256.h).
#include "compiler/backend/sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace wuna::sha256 {

namespace {

// Turns a byte stream into a SHA-256 digest. Hasher gathers input into a 64-byte block, hands
// whole blocks to compress, and finish pads the message and writes the state out big-endian.
// compress picks the SHA-instruction path or the portable loop; both read this round table and
// leave the same state, so calls can mix them. A hasher takes any number of update calls and then
// one finish, which changes its state.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// The block's words are read big-endian byte by byte, so neither host byte order nor alignment
// matters.
void compressOne(uint32_t state[8], const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        if (i >= 16) {
            // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], in a ring of 16 words.
            uint32_t w15 = w[(i + 1) & 15], w2 = w[(i + 14) & 15];
            uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
            uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
            // The slot still holds w[t-16], hence the += . At i = 16, w[0] gains s0 of w[1], w[9]
            // and s1 of w[14].
            w[i & 15] += s0 + w[(i + 9) & 15] + s1;
        }
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      kRound[i] + w[i & 15];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a so that each variable is read before it is overwritten;
        // e needs the old d.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the rounds' result to the incoming state chains the blocks; without it the rounds
    // could be run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void compressPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    for (size_t i = 0; i < blocks; i++) compressOne(state, data + 64 * i);
}

// Relaxed order is enough, as the flag guards no other data and either path gives the same result.
std::atomic<bool> portableOnly{false};

#if defined(__x86_64__)
// The processor's SHA instructions, four rounds per pair of sha256rnds2. The state lives in
// two registers as the instructions want it (ABEF and CDGH); the message schedule is kept in
// a ring of four registers of four words each. Every module printed for a cache key is hashed
// whole, megabytes per run, which the instructions do several times faster.
__attribute__((target("sha,sse4.1"))) void compressSha(uint32_t state[8], const uint8_t* data,
                                                       size_t blocks) {
    // Shuffle mask that reverses the bytes within each 32-bit word, giving the big-endian words
    // the message needs.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // Register names list the highest lane first: loading a, b, c, d from memory gives dcba. The
    // shuffles pair a, b with e, f and c, d with g, h.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (size_t b = 0; b < blocks; b++, data += 64) {
        __m128i abefStart = abef, cdghStart = cdgh;
        __m128i w[4];
        for (int i = 0; i < 16; i++) {
            // At round group i the ring holds W(i-4) .. W(i-1) at i, i+1, i+2, i+3 (mod 4).
            __m128i words;
            if (i < 4) {
                __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
                words = _mm_shuffle_epi8(raw, swap);
            } else {
                __m128i t = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
                // Shifting the last two groups by one word yields W[t-7] for four consecutive t;
                // at i = 4 these are words 9 to 12.
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
                words = _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
            }
            w[i & 3] = words;
            __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i]));
            __m128i m = _mm_add_epi32(words, k);
            // Two rounds return the new ABEF, while the old ABEF becomes the new CDGH. So the
            // names are swapped after this call, and the second call puts them right again.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            // sha256rnds2 reads only the low two words, so the upper two move down for the second
            // pair of rounds.
            m = _mm_shuffle_epi32(m, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
        }
        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }
    // Undoes the entry shuffles, so the state array is again a to h in order and the portable code
    // could continue from it.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// The byte shuffle and align need SSSE3, the blend SSE4.1. Their bits are taken from leaf 1 before
// the leaf 7 query overwrites c.
bool haveShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool vectors = (c & bit_SSSE3) && (c & bit_SSE4_1);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return vectors && (b & bit_SHA);
}
#endif

// Compresses whole 64-byte blocks of data into the state.
void compress(uint32_t state[8], const uint8_t* data, size_t blocks) {
#if defined(__x86_64__)
    // Detected once, with thread-safe initialisation, whereas portableOnly is read on each call
    // and can be switched later.
    static const bool sha = haveShaInstructions();
    if (sha && !portableOnly.load(std::memory_order_relaxed)) {
        compressSha(state, data, blocks);
        return;
    }
#endif
    compressPortable(state, data, blocks);
}

}  // namespace

void usePortableOnly(bool on) { portableOnly.store(on, std::memory_order_relaxed); }

Hasher::Hasher()
    : state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      total(0),
      block{},
      filled(0) {}

// On return filled is below 64. With 40 bytes held and 100 fed, 24 complete the block, one whole
// block is compressed in place and 12 are kept.
void Hasher::update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total += length;
    if (filled) {
        size_t take = 64 - filled;
        if (take > length) take = length;
        memcpy(block + filled, p, take);
        filled += uint32_t(take);
        p += take;
        length -= take;
        // The input ran out before the block was full, so the bytes wait for the next call.
        if (filled < 64) return;
        compress(state, block, 1);
        filled = 0;
    }
    // Whole blocks are compressed where they lie.
    size_t blocks = length / 64;
    if (blocks) compress(state, p, blocks);
    p += 64 * blocks;
    length -= 64 * blocks;
    memcpy(block, p, length);
    filled = uint32_t(length);
}

void Hasher::finish(uint8_t out[kDigest]) {
    // Taken before padding, because update also counts the padding bytes in total.
    uint64_t bits = total * 8;
    uint8_t pad = 0x80;
    update(&pad, 1);
    // Zeros run to byte 56, leaving 8 for the length. A message ending at 60 bytes has no room:
    // the marker and 3 zeros finish that block, and 56 zeros start another.
    uint8_t zero = 0;
    while (filled != 56) update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; i++) length[i] = uint8_t(bits >> (56 - 8 * i));
    // These 8 bytes fill the block exactly, so update compresses it and state is final.
    update(length, 8);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = uint8_t(state[i] >> 24);
        out[4 * i + 1] = uint8_t(state[i] >> 16);
        out[4 * i + 2] = uint8_t(state[i] >> 8);
        out[4 * i + 3] = uint8_t(state[i]);
    }
}

void digest(const void* data, size_t length, uint8_t out[kDigest]) {
    Hasher h;
    h.update(data, length);
    h.finish(out);
}

// A byte 0xa5 becomes "a5"; out needs 65 bytes, counting the NUL.
void hex(const uint8_t digest[kDigest], char out[2 * kDigest + 1]) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kDigest; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[2 * kDigest] = 0;
}

}  // namespace wuna::sha256
