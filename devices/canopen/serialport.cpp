/*
 * Reads an exact number of bytes from a serial port, timing each read with a caller-supplied
 * millisecond clock.
 */
#include "serialport.h"

#include <chrono>

long long steadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool receiveExact(SerialPort &port, uint8_t *buffer, int length, long long &failedReadMs, const MillisecondClock &clock)
{
    int received = 0;
    while (received < length) {
        const long long started = clock();
        const int count = port.read(buffer + received, length - received);
        if (count <= 0) {
            // Tells the caller how long the port blocked before the read came back empty.
            failedReadMs = clock() - started;
            return false;
        }
        received += count;
    }
    return true;
}
