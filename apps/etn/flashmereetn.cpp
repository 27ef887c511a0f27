/*
 * Builds the window's generated form on construction and deletes it on destruction.
 */
#include "flashmereetn.h"

#include "ui_flashmereetn.h"

FlashmereETN::FlashmereETN(QWidget *parent) : QMainWindow(parent), ui(new Ui::FlashmereETN)
{
    ui->setupUi(this);
}

FlashmereETN::~FlashmereETN()
{
    delete ui;
}
