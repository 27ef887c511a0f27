// Runs the fuzz target's checks without libFuzzer, so that every test run
// compares the loader with the model: each file of the corpus, then a fixed
// series of mutations of them. The mutations keep records well formed (they
// recompute the checksum after changing a byte), so that the placement rules
// (gaps, data going back, the capacity) are reached, not only format errors.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

struct Random {
    uint64_t state;
    uint32_t next(uint32_t bound)
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state % bound);
    }
};

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // terminators are chosen again on output
        lines.push_back(line);
    }
    return lines;
}

// Changes one byte of a record line (byte count excluded, so the line stays a
// record) and fixes its checksum; false when the line is no record.
bool changeRecordByte(std::string &line, Random &random)
{
    if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0)
        return false;
    std::vector<unsigned> bytes;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(line.c_str() + i, "%2x", &value) != 1)
            return false;
        bytes.push_back(value);
    }
    // Half the time the low address byte, by a small step either way: gaps,
    // overlaps and data just past the end of the image.
    const size_t which = random.next(2) ? 2 : 1 + random.next(static_cast<uint32_t>(bytes.size() - 2));
    const unsigned step = random.next(2) ? 1 + random.next(4) : random.next(256);
    bytes[which] = (bytes[which] + (random.next(2) ? step : 0x100 - step)) & 0xFF;
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        sum += bytes[i];
    bytes.back() = (0x100 - (sum & 0xFF)) & 0xFF;
    std::string rebuilt = ":";
    char pair[3];
    for (unsigned b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        rebuilt += pair;
    }
    line = rebuilt;
    return true;
}

std::string mutate(const std::string &text, Random &random)
{
    std::vector<std::string> lines = splitLines(text);
    if (lines.empty())
        lines.push_back("");
    const int steps = 1 + static_cast<int>(random.next(3));
    for (int step = 0; step < steps; ++step) {
        std::string &line = lines[random.next(static_cast<uint32_t>(lines.size()))];
        switch (random.next(10)) {
        case 5: {  // a line twice: data overlapping itself
            const std::string copy = line;
            lines.insert(lines.begin() + random.next(static_cast<uint32_t>(lines.size())), copy);
            break;
        }
        case 6:  // two lines swapped: data going back
            std::swap(line, lines[random.next(static_cast<uint32_t>(lines.size()))]);
            break;
        case 7: {  // blanks mostly, now and then something that is none
            static const char *const tails[] = {" ", "\t", "\r", " \t\r", " ", "\t", "x", "0"};
            line += tails[random.next(8)];
            break;
        }
        case 8:
            if (!line.empty())
                line[random.next(static_cast<uint32_t>(line.size()))] = ":0aF \t\r"[random.next(7)];
            break;
        case 9:
            lines.erase(lines.begin() + random.next(static_cast<uint32_t>(lines.size())));
            if (lines.empty())
                lines.push_back("");
            break;
        default:  // half of all steps
            changeRecordByte(line, random);
            break;
        }
    }
    std::string out = random.next(8) ? "" : "\xEF\xBB\xBF";
    for (const std::string &line : lines)
        out += line + (random.next(2) ? "\n" : "\r\n");
    return out;
}

void run(const std::string &input)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_replay CORPUS_DIR\n");
        return 2;
    }
    std::vector<std::string> corpus;
    for (const auto &entry : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::sort(corpus.begin(), corpus.end());
    if (corpus.empty()) {
        std::fprintf(stderr, "fuzz_replay: empty corpus in %s\n", argv[1]);
        return 1;
    }
    Random random{0x9E3779B97F4A7C15ull};
    int runs = 0;
    for (const std::string &input : corpus) {
        run(input);
        ++runs;
    }
    for (int i = 0; i < 20000; ++i) {
        // Mutations build on earlier ones now and then, to reach further.
        std::string input = corpus[random.next(static_cast<uint32_t>(corpus.size()))];
        const int depth = 1 + static_cast<int>(random.next(4));
        for (int d = 0; d < depth; ++d)
            input = mutate(input, random);
        run(input);
        ++runs;
    }
    std::printf("fuzz_replay: loader and model agree on %d inputs\n", runs);
    return 0;
}
