/*
 * Starts Qt, shows the ECAT window and runs its loop until closed.
 */
#include <QApplication>

#include "flashmereecat.h"

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    FlashmereECAT window;
    window.show();
    return application.exec();
}
