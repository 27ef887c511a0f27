/*
 * Turns one scan value (an IPv4 address, a dash range or a CIDR block) into host-order addresses,
 * appended without repeats. It also writes an address back as dotted text. A malformed part fails
 * the whole value rather than being trimmed.
 */
#include "addresslist.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

namespace flashmere {

namespace {

// Strict dotted quad only ("10.1" or " 10.0.0.1" are not addresses).
bool parseAddress(const std::string &text, uint32_t &address)
{
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

bool parsePrefix(const std::string &text, int &prefix)
{
    // One or two digits only, so a sign, spaces or "032" fail, while "08" gives 8. The digit check
    // keeps atoi from ever seeing other text.
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return false;
    prefix = std::atoi(text.c_str());
    return prefix <= 32;
}

}  // namespace

std::string addressText(uint32_t address)
{
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

bool addAddresses(const std::string &value, std::vector<uint32_t> &addresses, std::string &error)
{
    uint32_t first = 0, last = 0;
    const std::size_t slash = value.find('/');
    const std::size_t dash = value.find('-');
    if (slash != std::string::npos) {
        int prefix = 0;
        uint32_t base = 0;
        if (!parseAddress(value.substr(0, slash), base) || !parsePrefix(value.substr(slash + 1), prefix)) {
            error = "\"" + value + "\" is not an address block (such as 192.168.0.0/24)";
            return false;
        }
        // A /22 spans exactly 1024 addresses, the kMaxAddressesPerValue limit.
        if (prefix < 22) {
            error = "\"" + value + "\" names more than 1024 addresses: give at most a /22";
            return false;
        }
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        first = base & mask;
        last = first | ~mask;
        // The network and broadcast addresses are no device's.
        if (prefix < 31) {
            ++first;
            --last;
        }
    } else if (dash != std::string::npos) {
        if (!parseAddress(value.substr(0, dash), first) || !parseAddress(value.substr(dash + 1), last)) {
            error = "\"" + value + "\" is not an address range (such as 192.168.0.10-192.168.0.40)";
            return false;
        }
        if (last < first) {
            error = "\"" + value + "\" ends before it begins";
            return false;
        }
        // The difference is one less than the count, so .0-.255 of a /22 span (difference 1023)
        // passes and one more address fails.
        if (last - first >= kMaxAddressesPerValue) {
            error = "\"" + value + "\" names more than 1024 addresses";
            return false;
        }
    } else if (!parseAddress(value, first)) {
        error = "\"" + value + "\" is not an IPv4 address, range or block";
        return false;
    } else {
        last = first;
    }
    // Only entries already present are looked up, so new addresses are pushed in ascending order
    // and an address is never added twice.
    const std::unordered_set<uint32_t> known(addresses.begin(), addresses.end());
    for (uint64_t address = first; address <= last; ++address) {
        if (!known.count(uint32_t(address)))
            addresses.push_back(uint32_t(address));
    }
    return true;
}

}  // namespace flashmere
