#pragma once
// Text from outside made safe for a terminal. The console display and the
// diagnostic log both write such text, so it lives below both.
#include <string>

// `text` as it may reach a terminal: every control character but the line
// end and the tab (C0 controls, DEL, and C1 controls written as UTF-8) and
// every byte that is not part of valid UTF-8 is written as \xNN instead, so
// that text from outside (server answers, file fields, names the user gave)
// can neither move the cursor, clear the screen nor set the window title.
std::string _harmless_text(const char* text);
