// The terminal's answerback message, as FINAL CUT asks for it at start-up.
//
// FINAL CUT 0.8 sends ENQ while it detects the terminal and then waits
// 150 ms for an answerback. Nearly every terminal stays silent (xterm, tmux,
// screen, VTE, the Linux console), so every start of the program paid the
// whole wait before its first screen. The library's own start option for
// switching detection off does not help: detect() sets detection on again
// before it reads it. All the answerback was ever used for is telling PuTTY
// apart, which the secondary device attributes that follow tell as well.
//
// This definition takes the place of the library's probe, so no ENQ is sent
// and nothing waits. It wins because the library calls the probe through its
// procedure linkage table, and this library comes before libfinal in the
// program's lookup order (libfinal is loaded as a dependency of this library
// alone). tui_answerback_test runs a program of this layer on a terminal and
// fails should the library's ENQ ever reach it again.
#include <final/final.h>

namespace finalcut {

FString FTermDetection::getAnswerbackMsg() const { return FString{}; }

}  // namespace finalcut
