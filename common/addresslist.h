// The IPv4 addresses a scan names: one address ("192.168.0.10"), a range
// ("192.168.0.10-192.168.0.40", both ends included) or a CIDR block
// ("192.168.0.0/24"). A block keeps its network and broadcast addresses out
// when it is shorter than /31 (a /24 is 254 addresses; /31 and /32 are all
// hosts). No one value may name more than a /22 (1024 addresses): a larger
// one is almost always a typing error that would flood a plant network.
//
//     std::vector<uint32_t> addresses;
//     std::string error;
//     if (!flashmere::addAddresses("192.168.0.0/30", addresses, error))
//         ...usage error: `error` says which value and why...
//     // addresses: 192.168.0.1, 192.168.0.2 (host byte order)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flashmere {

// The most addresses one value may name.
constexpr uint32_t kMaxAddressesPerValue = 1024;

// Appends the addresses `value` names to `addresses`, in ascending order,
// leaving out any already there (so an address named twice is queried once).
// False, with `addresses` unchanged and a sentence in `error`, when the value
// is not an address, a range or a block, or names too many.
bool addAddresses(const std::string &value, std::vector<uint32_t> &addresses, std::string &error);

// "192.168.0.10" for 0xC0A8000A.
std::string addressText(uint32_t address);

}  // namespace flashmere
