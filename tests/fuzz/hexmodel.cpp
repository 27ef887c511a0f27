/*
 * Reads Intel HEX text into a byte image by plain rules that the fuzz replay compares with the
 * loader. A leading UTF-8 byte-order mark is dropped, lines not starting with ':' are skipped, and
 * every other line is decoded and checked for length and checksum. Only data, extended segment and
 * extended linear address records act. Data must come at rising addresses, and must fit in
 * `capacity` bytes counted from the first data address. The result is either a failing verdict or
 * the image with its gaps filled with 0xFF.
 */
#include "hexmodel.h"

#include <map>
#include <sstream>

namespace hexmodel {

namespace {

// Takes either letter case; -1 for anything else, which read() turns into BadRecord.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A failed Reading whose image stays empty.
Reading verdict(Verdict v)
{
    Reading r;
    r.verdict = v;
    return r;
}

}  // namespace

Reading read(const std::string &input, int32_t capacity, int longestRecord)
{
    std::string text = input;
    const std::string bom = "\xEF\xBB\xBF";
    if (text.compare(0, bom.size(), bom) == 0)
        text.erase(0, bom.size());

    std::map<uint64_t, uint8_t> placed;  // absolute address -> byte
    uint64_t segmentBase = 0;
    // `lowest` is the first data record's address, and `end` is one past the last byte placed.
    bool any = false;
    uint64_t lowest = 0, end = 0;

    std::istringstream lines(text);
    std::string line;
    // Splits on '\n' only; a '\r' before it goes with the trailing blanks trimmed below.
    while (std::getline(lines, line, '\n')) {
        if (line.empty() || line[0] != ':')
            continue;
        const size_t last = line.find_last_not_of(" \t\r");
        line.erase(last + 1);  // ':' itself is never trimmed
        const std::string digits = line.substr(1);
        // Rejects odd digit counts, records shorter than the five fixed bytes (count, two address
        // bytes, type, checksum) and records longer than `longestRecord`.
        if (digits.size() % 2 == 1 || digits.size() / 2 < 5 || digits.size() / 2 > static_cast<size_t>(longestRecord))
            return verdict(Verdict::BadRecord);
        std::vector<int> record;
        for (size_t i = 0; i < digits.size(); i += 2) {
            const int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
            if (high < 0 || low < 0)
                return verdict(Verdict::BadRecord);
            record.push_back(high * 16 + low);
        }
        const int count = record[0];
        // For example, a count of 0x10 needs exactly 21 decoded bytes.
        if (static_cast<size_t>(count) + 5 != record.size())
            return verdict(Verdict::BadRecord);
        const int type = record[3];
        // Other types, the end-of-file type 1 among them, are skipped unchecked, so records after
        // an end-of-file record are still read.
        if (type != 0 && type != 2 && type != 4)
            continue;
        int sum = 0;
        for (int b : record)
            sum += b;
        // All bytes, the checksum included, must sum to a multiple of 256.
        if (sum % 256 != 0)
            return verdict(Verdict::BadRecord);
        if (type == 2 || type == 4) {
            if (count != 2)
                return verdict(Verdict::BadRecord);
            const uint64_t value = static_cast<uint64_t>(record[4] * 256 + record[5]);
            // For example, value 0x1000 gives base 0x10000 for type 2, and value 0x0001 gives
            // 0x10000 for type 4; the base applies to the data records that follow.
            segmentBase = type == 2 ? value * 16 : value * 65536;
            continue;
        }
        if (count == 0)
            continue;
        const uint64_t address = segmentBase + static_cast<uint64_t>(record[1] * 256 + record[2]);
        // After 16 bytes at 0x100, `end` is 0x110: a record at 0x10F fails, while one at 0x120
        // leaves a gap.
        if (any && address < end)
            return verdict(Verdict::BadRecord);
        if (!any) {
            any = true;
            lowest = address;
        }
        // With lowest 0x1000 and capacity 0x8000, 16 bytes at 0x8FF0 end exactly at the limit and
        // fit; 16 bytes at 0x8FF1 give TooMuchData.
        if (address + static_cast<uint64_t>(count) - lowest > static_cast<uint64_t>(capacity))
            return verdict(Verdict::TooMuchData);
        for (int i = 0; i < count; ++i)
            placed[address + static_cast<uint64_t>(i)] = static_cast<uint8_t>(record[4 + static_cast<size_t>(i)]);
        end = address + static_cast<uint64_t>(count);
    }

    Reading r;
    if (any) {
        // Input without data records stays Loaded with an empty image.
        r.image.assign(static_cast<size_t>(end - lowest), 0xFF);
        for (const auto &byte : placed)
            r.image[static_cast<size_t>(byte.first - lowest)] = byte.second;
    }
    return r;
}

}  // namespace hexmodel
