#include "canbus/survey.h"

namespace canbus {

Survey surveyCoupler(SdoClient &client)
{
    Survey seen;
    if (client.upload(sdo::kStatusIndex, 0, seen.status) != Error::None)
        seen.failure = client.failure();
    return seen;
}

Survey surveyCoupler(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock)
{
    SdoClient client(port, nodeId, clock);
    return surveyCoupler(client);
}

}  // namespace canbus
