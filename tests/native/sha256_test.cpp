// SHA-256, the digest of the compiled-code cache: the standard's test vectors, and data fed in
// pieces hashing as the pieces joined; then the same through the portable code and through the
// processor's SHA instructions (where there are none, both runs take the portable code), with
// pieces that split blocks at every kind of place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/backend/sha256.h"

namespace wuna {

namespace {

std::string hexDigest(const std::string& data) {
    uint8_t d[32];
    sha256::digest(data.data(), data.size(), d);
    char out[65];
    sha256::hex(d, out);
    return out;
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(hexDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexDigest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexDigest(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // 55, 56 and 64 bytes: where the length no longer fits the last block.
    EXPECT_EQ(hexDigest(std::string(55, 'x')).size(), 64u);
    EXPECT_NE(hexDigest(std::string(55, 'x')), hexDigest(std::string(56, 'x')));
}

TEST(Sha256, PiecesHashAsTheirJoin) {
    std::string data;
    for (int i = 0; i < 300; i++) data.push_back(char(i * 7));
    for (size_t cut : {0ul, 1ul, 63ul, 64ul, 65ul, 200ul, 300ul}) {
        sha256::Hasher h;
        h.update(data.data(), cut);
        h.update(data.data() + cut, data.size() - cut);
        uint8_t a[32], b[32];
        h.finish(a);
        sha256::digest(data.data(), data.size(), b);
        EXPECT_EQ(memcmp(a, b, 32), 0) << cut;
    }
}

// ---- The two compressions ---------------------------------------------------------------------

struct Vector {
    const char* name;
    std::string data;
    const char* digest;
};

std::vector<Vector> vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million_a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

std::string hexOf(const uint8_t digest[sha256::kDigest]) {
    char text[2 * sha256::kDigest + 1];
    sha256::hex(digest, text);
    return text;
}

// The digest of data fed in pieces of the given size (0: whole).
std::string digestInPieces(const std::string& data, size_t piece) {
    sha256::Hasher h;
    if (piece == 0) {
        h.update(data.data(), data.size());
    } else {
        for (size_t at = 0; at < data.size(); at += piece)
            h.update(data.data() + at, std::min(piece, data.size() - at));
    }
    uint8_t digest[sha256::kDigest];
    h.finish(digest);
    return hexOf(digest);
}

class Sha256Code : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { sha256::usePortableOnly(GetParam()); }
    void TearDown() override { sha256::usePortableOnly(false); }
};

TEST_P(Sha256Code, GivesThePublishedDigestsWholeAndInPieces) {
    for (const Vector& v : vectors())
        for (size_t piece : {0, 1, 7, 63, 64, 65, 200})
            EXPECT_EQ(digestInPieces(v.data, piece), v.digest) << v.name << " piece " << piece;
}

TEST_P(Sha256Code, AgreesWithTheOtherCodeOnEveryLengthAroundTheBlockEdges) {
    std::string data;
    for (size_t i = 0; i < 300; i++) data.push_back(char((i * 131 + 7) & 0xFF));
    for (size_t length = 0; length <= data.size(); length++) {
        std::string part = data.substr(0, length);
        std::string here = digestInPieces(part, 0);
        sha256::usePortableOnly(!GetParam());
        std::string there = digestInPieces(part, 33);
        sha256::usePortableOnly(GetParam());
        EXPECT_EQ(here, there) << "length " << length;
    }
}

INSTANTIATE_TEST_SUITE_P(Code, Sha256Code, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("portable")
                                               : std::string("instructions");
                         });

}  // namespace

}  // namespace wuna
