// The main window of Flashmere(ETN): the tabs and the version line.
#pragma once

#include <QMainWindow>

namespace Ui {
class FlashmereETN;
}

class FlashmereETN : public QMainWindow {
    Q_OBJECT
public:
    explicit FlashmereETN(QWidget *parent = nullptr);
    ~FlashmereETN() override;

private:
    Ui::FlashmereETN *ui;
};
