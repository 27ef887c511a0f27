// A second, deliberately plain reading of the firmware file rules, kept apart
// from the loader so that the two can be compared input by input. Clarity
// over speed: lines are strings, placed bytes go into a map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hexmodel {

enum class Verdict { Loaded, BadRecord, TooMuchData };

struct Reading {
    Verdict verdict = Verdict::Loaded;
    std::vector<uint8_t> image;  // the image up to its last data byte, gaps as 0xFF (when Loaded)
};

// `capacity`: bytes the image holds; `longestRecord`: bytes a record line may
// decode to at most.
Reading read(const std::string &text, int32_t capacity, int longestRecord);

}  // namespace hexmodel
