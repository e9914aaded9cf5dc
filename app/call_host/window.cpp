#include "window.hpp"

#include <QCloseEvent>

namespace korhost {

void CallWindow::report_state() {
  channel_.send(QJsonObject{{"t", "state"},
                            {"focused", isActiveWindow()},
                            {"minimized", isMinimized()},
                            {"visible", isVisible()},
                            {"fullscreen", isFullScreen()}});
}

void CallWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  channel_.send(QJsonObject{{"t", "close"}});
}

void CallWindow::changeEvent(QEvent* event) {
  QWebEngineView::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::ActivationChange) report_state();
}

void CallWindow::showEvent(QShowEvent* event) {
  QWebEngineView::showEvent(event);
  report_state();
}

void CallWindow::hideEvent(QHideEvent* event) {
  QWebEngineView::hideEvent(event);
  report_state();
}

}  // namespace korhost
