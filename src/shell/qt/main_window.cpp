/*
 * Makes the close button either hide the window or emit a quit request; both branches ignore the
 * close event.
 */
#include "shell/qt/main_window.h"

#include <QCloseEvent>

namespace velto::shell::qt {

void MainWindow::closeEvent(QCloseEvent* event) {
  if (hideOnClose_) {
    event->ignore();
    hide();
    return;
  }
  event->ignore();
  emit closeRequested();
}

}  // namespace velto::shell::qt
