// The hash that names a keeper's socket: the published test vectors, and
// every length around the block and padding boundaries against OpenSSL's,
// since a wrong name only shows as calls that never share a connection.
#include "artpull/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += {kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
  return out;
}

std::string hex(const artpull::Sha256Digest& d) {
  return hex(d.data(), d.size());
}

struct Vector {
  std::string message;
  const char* digest;
};

TEST(Sha256, ThePublishedVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors)
    EXPECT_EQ(hex(artpull::sha256(v.message)), v.digest) << v.message.size() << " bytes";
}

// Each length from 0 to three blocks, bytes above 127 among them: the rest
// of a block with and without room for the length, and whole blocks.
TEST(Sha256, EveryLengthAcrossTheBlockBoundariesAsOpenSslHashesIt) {
  std::string message;
  for (int i = 0; i < 200; ++i) {
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected);
    EXPECT_EQ(hex(artpull::sha256(message)), hex(expected, sizeof expected))
        << message.size() << " bytes";
    message += static_cast<char>(i * 37 + 255);
  }
}

}  // namespace
