/*
 * Gives phases and results the short names the trace and command line print, builds an Outcome
 * from its four box fields, and fills %1 to %9 place markers the way the windows fill their
 * translated texts.
 */
#include "update.h"

#include <cstdio>

namespace flashmere {

const char *phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Connect:
        return "connect";
    case Phase::Prepare:
        return "prepare";
    case Phase::Write:
        return "write";
    case Phase::Verify:
        return "verify";
    case Phase::Start:
        return "start";
    }
    // A value outside the enumerators falls through the switch and gets an empty name, as in
    // resultName below.
    return "";
}

const char *resultName(Result result)
{
    switch (result) {
    case Result::Updated:
        return "updated";
    case Result::Stopped:
        return "stopped";
    case Result::ImageRefused:
        return "image refused";
    case Result::NoConnection:
        return "no connection";
    case Result::DeviceFailed:
        return "device failed";
    case Result::VerificationFailed:
        return "verification failed";
    }
    return "";
}

Outcome makeOutcome(Result result, BoxIcon icon, std::string title, std::string text)
{
    Outcome out;
    out.result = result;
    out.icon = icon;
    out.title = std::move(title);
    out.text = std::move(text);
    return out;
}

std::string arg(const std::string &text, const std::string &value)
{
    std::string out = text;
    // Tries %1 up to %9 in order and replaces only the first occurrence of the lowest one present,
    // so arg(arg("%2 of %1", "a"), "b") gives "b of a". Text without any marker comes back
    // unchanged.
    for (char n = '1'; n <= '9'; ++n) {
        const size_t at = out.find(std::string("%") + n);
        if (at != std::string::npos)
            return out.replace(at, 2, value);
    }
    return out;
}

std::string arg(const std::string &text, long long value)
{
    return arg(text, std::to_string(value));
}

std::string hex32(uint32_t value)
{
    char text[16];
    // Always ten characters (0x and eight zero-padded upper-case digits), well within the 16-byte
    // buffer.
    std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

}  // namespace flashmere
