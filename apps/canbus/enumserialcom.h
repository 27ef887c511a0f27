// The list of serial ports the user can pick from.
#pragma once

#include <QList>
#include <QMetaType>
#include <cstdint>
#include <string>

namespace KorvaneCOMLib {

class EnumSerialCOM {
public:
    // One present port.
    struct DATA {
        int32_t port = 0;   // n of "COM n"
        std::wstring name;  // which device the number stands for
    };

    // The present ports, by ascending port number.
    static QList<DATA> enumerate();
};

}  // namespace KorvaneCOMLib

Q_DECLARE_METATYPE(KorvaneCOMLib::EnumSerialCOM::DATA)
