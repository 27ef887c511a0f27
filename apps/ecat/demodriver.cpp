// flashmere-ecat-demo ADAPTER [SCREENSHOT]: runs Flashmere(ECAT)'s window
// without a desktop, with ADAPTER as the only entry of its adapter list,
// presses its own "Update" once, prints the outcome and saves a screenshot.
// The program itself reads no options; this driver exists for demos and CI.
#include <QApplication>
#include <QComboBox>
#include <cstdio>
#include <cstring>

#include "adapters.h"
#include "flashmereecat.h"
#include "outcomecatcher.h"

namespace {

class OneAdapter : public adapters::DeviceList {
public:
    explicit OneAdapter(std::string name) : m_name(std::move(name)) {}
    bool list(std::vector<adapters::Device> &devices, std::string &) override
    {
        devices = {{m_name, "", false}};
        return true;
    }

private:
    std::string m_name;
};

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2 || argc > 3 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fprintf(stderr, "Usage: flashmere-ecat-demo ADAPTER [SCREENSHOT.png]\n");
        return 2;
    }
    QApplication app(argc, argv);
    OneAdapter adapter(argv[1]);
    adapters::setDeviceListForTesting(&adapter);
    const QString screenshot = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("flashmere-ecat.png");

    FlashmereECAT window;
    window.show();

    auto *nics = window.findChild<QComboBox *>(QStringLiteral("comboBox"));
    auto *files = window.findChild<QComboBox *>(QStringLiteral("comboBox_firmware_file"));
    std::printf("adapter: %s\nfirmware: %s\n", qPrintable(nics->currentData().toString()),
                qPrintable(files->currentData().toString()));
    std::fflush(stdout);

    const int status = updateOnce(&window, screenshot, "no message");
    adapters::setDeviceListForTesting(nullptr);
    return status;
}
