#include "serialport.h"

#include <QElapsedTimer>

bool receiveExact(SerialPort &port, uint8_t *buffer, int length, qint64 &failedReadMs)
{
    int received = 0;
    while (received < length) {
        QElapsedTimer stopwatch;
        stopwatch.start();
        const int count = port.read(buffer + received, length - received);
        if (count <= 0) {
            failedReadMs = stopwatch.elapsed();
            return false;
        }
        received += count;
    }
    return true;
}
