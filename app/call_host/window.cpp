/*
 * Colours the call window like the stage, centres it, and turns its state changes and close
 * attempts into JSON messages on the channel. Qt's event handlers drive the messages: show, hide,
 * activation and window-state events each send a full snapshot, while a close is refused and sent
 * as a message until closing_ has been set.
 */
#include "window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace korhost {

void use_stage_palette() {
  QPalette palette = QApplication::palette();
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
    palette.setColor(role, QColor(kStageColour));
  QApplication::setPalette(palette);
}

CallWindow::CallWindow(Channel& channel) : channel_(channel) { setAutoFillBackground(true); }

void CallWindow::centre() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  // With a free area of 1920 by 1080 at the origin and a window of 800 by 600, the top left corner
  // lands at (560, 240).
  QRect place(QPoint(0, 0), size());
  place.moveCenter(area.center());
  move(place.topLeft());
}

void CallWindow::stage_under_first_frame() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  const QColor stage(kStageColour);
  const std::uint32_t pixel = (std::uint32_t(stage.red()) << 16) | (std::uint32_t(stage.green()) << 8) | stage.blue();
  // winId() creates the native window if there is none yet, so the attribute can be set before the
  // first show.
  xcb_change_window_attributes(x11->connection(), static_cast<xcb_window_t>(winId()), XCB_CW_BACK_PIXEL, &pixel);
  // xcb only queues the request; the flush sends it now rather than with some later write.
  xcb_flush(x11->connection());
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
