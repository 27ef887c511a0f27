// The Module tab of Flashmere(ETN): checks that the modules behind an
// Ethernet coupler are of the firmware's model, then burns the firmware into
// a range of them through the coupler's ISP tunnel.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hexcore.h"
#include "module/wire.h"
#include "module/engine.h"

class DialogProgress;
class QProgressDialog;

namespace Ui {
class ModuleFirmwareWidget;
}

class ModuleFirmwareWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int32_t kImageCapacity = 1048576;

    // Makes the connection to the coupler at an address and port.
    using TunnelFactory = module::TunnelFactory;

    explicit ModuleFirmwareWidget(QWidget *parent = nullptr);
    ~ModuleFirmwareWidget() override;

    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings();
    bool loadHexImage();

    // The model code a firmware named for `model` expects; -1 when the name
    // is in no row of the table.
    static int modelCodeOf(const QString &model);
    // The model check over the chosen range (the engine's); shows its own
    // box on failure.
    bool checkModuleModels();
    // The programming run over the chosen range (the engine's); shows the
    // one box it ends with.
    void burnModules();
    // 0 when the read failed or nothing is connected.
    uint16_t readModelCode(int module);

    // Has no button on the form and does nothing; not a slot, so connecting
    // the form's slots by name finds nothing to complain about.
    void on_button_modbus_connect_clicked();

    // Replaces how the connection is made (null: Modbus TCP).
    void setTunnelFactory(TunnelFactory factory);
    // The progress dialog of the last run, if it is still there.
    QProgressDialog *progressDialog() const;

private slots:
    void on_button_update_clicked();
    void on_spinbox_module_number_start_valueChanged(int arg1);
    void on_spinbox_module_number_end_valueChanged(int arg1);
    void on_checkBox_end_toggled(bool checked);

private:
    bool checkBypassed() const;
    QString couplerAddress() const;
    // The engine for the tab's address, range and firmware entry as they stand.
    std::unique_ptr<module::ModuleEngine> makeEngine();
    // The history line of the update in hand, ended with `outcome`.
    // `loaded`: what the load read; null for a run that ended before it.
    void recordUpdate(const flashmere::Outcome &outcome, const hex::FileDigest *loaded);

    Ui::ModuleFirmwareWidget *ui;
    TunnelFactory makeTunnel;
    // The engine (and with it the connection) of the update in hand;
    // released on every way out.
    std::unique_ptr<module::ModuleEngine> engine;
    std::unique_ptr<DialogProgress> progress;
    // Runs from the moment the update's engine is made.
    QElapsedTimer updateClock;

    std::string firmwarePath;
    // What the load read: the history names these bytes, not the file as
    // it lies when the update ends.
    hex::FileDigest loadedFile;
    int32_t imageSize = 0;
    uint8_t image[kImageCapacity];
    uint8_t readBack[kImageCapacity];
};
