#include "canbus/link.h"

namespace canbus {

bool receiveExact(SerialPort &port, uint8_t *buffer, int length, long long &failedReadMs, flashmere::Clock &clock)
{
    int received = 0;
    while (received < length) {
        const long long started = clock.nowMs();
        const int count = port.read(buffer + received, length - received);
        if (count <= 0) {
            failedReadMs = clock.nowMs() - started;
            return false;
        }
        received += count;
    }
    return true;
}

}  // namespace canbus
