#pragma once

#include <QMainWindow>

namespace velto::shell::qt {

// The application window. Its close button only hides it: quitting is a separate act that
// goes through the before-close hook.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(bool hideOnClose, QWidget* parent = nullptr)
      : QMainWindow(parent), hideOnClose_(hideOnClose) {}

 signals:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool hideOnClose_;
};

}  // namespace velto::shell::qt
