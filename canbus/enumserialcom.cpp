/*
 * Lists the serial ports now present, pairing each port's number with a wide-string description:
 * its device path, followed by its identity in parentheses when that differs from the path.
 */
#include "enumserialcom.h"

#include "comports.h"

namespace KorvaneCOMLib {

QList<EnumSerialCOM::DATA> EnumSerialCOM::enumerate()
{
    QList<DATA> result;
    const QList<comports::Port> ports = comports::presentPorts();
    for (const comports::Port &port : ports) {
        QString description = port.devicePath;
        if (port.identity != port.devicePath)
            description += QStringLiteral(" (%1)").arg(port.identity);
        result.append({port.number, description.toStdWString()});
    }
    return result;
}

}  // namespace KorvaneCOMLib
