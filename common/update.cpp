#include "update.h"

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

}  // namespace flashmere
