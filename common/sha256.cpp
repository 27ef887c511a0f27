/*
 * Computes SHA-256 digests through libsodium, whose state lives in raw storage inside each Sha256
 * object. The object is initialised when it is built; add is then called for each piece of data in
 * order, and finish gives the 32-byte digest. sha256Hex hashes one block of memory, and
 * sha256OfFile hashes a regular file read in 64 KiB pieces; both return 64 lower-case hex digits.
 */
#include "sha256.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

namespace flashmere {

namespace {

crypto_hash_sha256_state *stateOf(unsigned char *storage)
{
    return reinterpret_cast<crypto_hash_sha256_state *>(storage);
}

}  // namespace

Sha256::Sha256()
{
    // stateOf casts m_state to libsodium's state, which is only valid if the storage is big
    // enough; this check fails the build otherwise.
    static_assert(sizeof(crypto_hash_sha256_state) <= sizeof m_state, "libsodium's SHA-256 state does not fit");
    static_assert(alignof(crypto_hash_sha256_state) <= alignof(std::max_align_t),
                  "libsodium's SHA-256 state needs a stricter alignment");
    // libsodium asks for sodium_init() before any of its functions; it is
    // idempotent and thread-safe, and SHA-256 does not depend on its result.
    static const int initialised = sodium_init();
    (void)initialised;
    crypto_hash_sha256_init(stateOf(m_state));
}

void Sha256::add(const void *data, size_t length)
{
    crypto_hash_sha256_update(stateOf(m_state), static_cast<const unsigned char *>(data), length);
}

std::array<uint8_t, 32> Sha256::finish()
{
    std::array<uint8_t, 32> out{};
    crypto_hash_sha256_final(stateOf(m_state), out.data());
    return out;
}

namespace {

std::string hexOf(const std::array<uint8_t, 32> &digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // Each byte gives two digits, high nibble first: 0x3c gives "3c", so 32 bytes make 64
        // characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace

std::string sha256Hex(const void *data, size_t length)
{
    Sha256 sha;
    sha.add(data, length);
    return hexOf(sha.finish());
}

std::string sha256OfFile(const std::string &path)
{
    // Regular files only: a pipe or a device would block or never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // The open does not block, so a FIFO without a writer cannot hold it up; fstat then refuses
    // anything but a regular file, and each failure returns an empty string.
    if (fd < 0)
        return std::string();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::string();
    }
    Sha256 sha;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other read error drops the partial hash.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::string();
        }
        if (got == 0)
            break;
        sha.add(buffer, size_t(got));
    }
    ::close(fd);
    return hexOf(sha.finish());
}

}  // namespace flashmere
