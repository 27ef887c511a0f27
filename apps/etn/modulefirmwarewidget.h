// The Module tab of Flashmere(ETN): checks that the modules behind an
// Ethernet coupler are of the firmware's model, then burns the firmware into
// a range of them through the coupler's ISP tunnel. Both are
// module::ModuleEngine's, run off the GUI thread.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "firmwareinfo.h"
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

    explicit ModuleFirmwareWidget(QWidget *parent = nullptr);
    ~ModuleFirmwareWidget() override;

    void loadFirmwareCatalogue();
    void loadSettings();
    void saveSettings();
    bool loadHexImage();

    // The model check over the chosen range (the engine's, off the GUI
    // thread); shows its own box on failure.
    bool checkModuleModels();
    // The programming run over the chosen range (the engine's, off the GUI
    // thread); shows the one box it ends with.
    void burnModules();

    // Replaces how the connection is made (null: Modbus TCP).
    void setTunnelFactory(module::TunnelFactory factory);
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
    // The engine for the tab's address, range and firmware entry as they
    // stand; the run goes on with these, whatever the form shows later.
    std::unique_ptr<module::ModuleEngine> makeEngine();
    // The history line of the update in hand, ended with `outcome`.
    // `loaded`: what the load read; null for a run that ended before it.
    void recordUpdate(const flashmere::Outcome &outcome, const hex::FileDigest *loaded);

    Ui::ModuleFirmwareWidget *ui;
    module::TunnelFactory makeTunnel;
    // The engine (and with it the connection) of the update in hand;
    // released on every way out.
    std::unique_ptr<module::ModuleEngine> engine;
    std::unique_ptr<DialogProgress> progress;
    // Runs from the moment the update's engine is made.
    QElapsedTimer updateClock;
    // The check of the file at the press that runs now (none for a run
    // started otherwise): the loaded bytes are compared with it.
    // Its description (the models the file fits) is what the engine's model
    // check compares with, in place of the file-name rule.
    std::optional<flashmere::FirmwareCheck> pressCheck;

    std::string firmwarePath;
    // What the load read: the history names these bytes, not the file as
    // it lies when the update ends.
    hex::FileDigest loadedFile;
    int32_t imageSize = 0;
    uint8_t image[kImageCapacity];
    uint8_t readBack[kImageCapacity];
};
