// SHA-256 (libsodium's) of a firmware file's bytes, for the update history and the
// command line's output: what was sent can be matched to a file later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace flashmere {

class Sha256 {
public:
    Sha256();
    void add(const void *data, size_t length);
    // The digest of everything added; the object is spent afterwards.
    std::array<uint8_t, 32> finish();

private:
    // libsodium's crypto_hash_sha256_state (104 bytes), kept opaque so that
    // users of this header need not see libsodium.
    alignas(std::max_align_t) unsigned char m_state[128];
};

// Lower-case hex digest of `length` bytes.
std::string sha256Hex(const void *data, size_t length);
// Lower-case hex digest of a file's whole content; empty when it cannot be read.
std::string sha256OfFile(const std::string &path);

}  // namespace flashmere
