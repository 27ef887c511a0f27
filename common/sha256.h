// SHA-256 of a firmware file's bytes, for the update history and the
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
    void block(const uint8_t *p);

    uint32_t m_state[8];
    uint8_t m_buffer[64];
    size_t m_filled = 0;
    uint64_t m_length = 0;
};

// Lower-case hex digest of `length` bytes.
std::string sha256Hex(const void *data, size_t length);
// Lower-case hex digest of a file's whole content; empty when it cannot be read.
std::string sha256OfFile(const std::string &path);

}  // namespace flashmere
