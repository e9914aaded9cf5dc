// The host's one window: the call page in a web view. A close by the user is
// only reported (the program that started the host hangs up, then closes it);
// focus, minimised, visible and fullscreen states are reported as they change.
#pragma once

#include <QWebEngineView>

#include "channel.hpp"

namespace korhost {

// The colour of the window and of its page until the page paints: the
// stage's, never a white flash.
inline constexpr const char* kStageColour = "#0A0B0D";
// Every surface of the host's widgets takes the stage's colour (the
// desktop's palette would be light); once the application is made.
void use_stage_palette();

class CallWindow : public QWebEngineView {
 public:
  explicit CallWindow(Channel& channel);
  // Places the window in the middle of the screen's free area.
  void centre();
  // Before the window first shows: on X, the window's own background is the
  // stage's colour, so that what the server shows before the first frame is
  // not whatever lay beneath the window. Elsewhere nothing to do.
  void stage_under_first_frame();
  // The program asked for the end: the next close is not reported.
  void allow_close() { closing_ = true; }
  void report_state();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Channel& channel_;
  bool closing_ = false;
};

}  // namespace korhost
