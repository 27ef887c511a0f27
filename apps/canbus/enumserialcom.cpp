#include "enumserialcom.h"

#include "comports.h"

#include <cstdio>

namespace KorvaneCOMLib {

QList<EnumSerialCOM::DATA> EnumSerialCOM::enumerate()
{
    QList<DATA> result;
    int error = 0;
    const QList<comports::Port> ports = comports::presentPorts(&error);
    if (error != 0) {
        // Narrow output: stdout may already be byte-oriented, and wide output
        // would then be lost.
        std::printf("CEnumerateSerial::UsingSetupAPI1 failed, Error:%u\n", unsigned(error));
        std::fflush(stdout);
        return result;
    }
    for (const comports::Port &port : ports) {
        QString description = port.devicePath;
        if (port.identity != port.devicePath)
            description += QStringLiteral(" (%1)").arg(port.identity);
        result.append({port.number, description.toStdWString()});
    }
    return result;
}

}  // namespace KorvaneCOMLib
