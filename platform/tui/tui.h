// The terminal UI layer in one include.
//
//   markup.h          Text, Style, Color, markup parsing, escape() and sanitize()
//   keys.h            key names, Binding, BindingHost (bind / on_action)
//   widget.h          Widget, containers, Screen, ModalScreen<R>, Timer
//   widgets.h         Static, Label, Button, Input, ListView, SelectionList,
//                     Select, DataTable, LogView, VerticalScroll, HeaderBar,
//                     Footer, key_line()
//   text_buffer.h     the text area's model (cursor, selection, edits, undo)
//   text_area.h       the multi-line text area widget
//   styles.h          themes and the style sheet
//   app.h             Application: stack, keys, timers, workers,
//                     call_from_thread, notify, theme, clipboard
//   finalcut_driver.h the FINAL CUT terminal driver (the real program's loop)
//
// A full screen that localises its binding descriptions does, in its mount
// step:  localize_bindings(app().translator());
#pragma once

#include "platform/tui/app.h"
#include "platform/tui/finalcut_driver.h"
#include "platform/tui/keys.h"
#include "platform/tui/markup.h"
#include "platform/tui/styles.h"
#include "platform/tui/text_area.h"
#include "platform/tui/text_buffer.h"
#include "platform/tui/widget.h"
#include "platform/tui/widgets.h"
