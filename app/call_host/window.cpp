#include "window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

namespace korhost {

CallWindow::CallWindow(Channel& channel) : channel_(channel) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(kStageColour));
  palette.setColor(QPalette::Base, QColor(kStageColour));
  setPalette(palette);
  setAutoFillBackground(true);
}

void CallWindow::centre() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  QRect place(QPoint(0, 0), size());
  place.moveCenter(area.center());
  move(place.topLeft());
}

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
