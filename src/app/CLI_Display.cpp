#include "app/CLI_Display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static_assert(std::char_traits<char>::length(CLI_Display::BAR) == CLI_Display::BAR_WIDTH);

namespace {
bool _on_terminal(FILE* stream) { return isatty(fileno(stream)) == 1; }

void _clear_line(FILE* stream) { fprintf(stream, "\r%*s\r", CLI_Display::CLEAR_WIDTH, " "); }
}  // namespace

namespace {

void _escape(std::string& out, unsigned char c) {
  char hex[8];
  snprintf(hex, sizeof hex, "\\x%02X", c);
  out += hex;
}

// Length of the valid UTF-8 sequence that starts at p (at most `left` bytes
// there), 0 when none does. Overlong forms, surrogates and code points past
// U+10FFFF are not valid.
size_t _utf8_length(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string _harmless_text(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const size_t n = strlen(text);
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
        _escape(out, c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = _utf8_length(p + i, n - i);
    // U+0080 to U+009F, the C1 controls, are two bytes: C2 80 to C2 9F.
    if (len == 0 || (len == 2 && c == 0xC2 && p[i + 1] <= 0x9F)) {
      _escape(out, c);
      ++i;
      continue;
    }
    out.append(text + i, len);
    i += len;
  }
  return out;
}

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::info_message(const char* text) { fprintf(information, "%s\n", _harmless_text(text).c_str()); }

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", _harmless_text(text).c_str()); }

void CLI_Display::display_progress(bool on) {
  if (!_on_terminal(information)) return;
  if (!on) _clear_line(information);
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_on_terminal(information)) return;
  // A fraction outside 0..1 (or not a number) would make the bar overrun its
  // width or the conversions undefined; show it as the nearest end instead.
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  int width = BAR_WIDTH;
  if (label != nullptr) {
    width = BAR_WIDTH - static_cast<int>(strlen(label)) - 4;
    if (width < 0) width = 0;  // a label too long for the line leaves no bar
  }
  int percent = static_cast<int>(fraction * 100.0);
  int filled = static_cast<int>(width * fraction);
  // At 1.0 the pad width is -1, which printf takes as a one-blank field.
  if (label == nullptr)
    fprintf(information, "\r[%.*s>%*s] (%3d%% ) ", filled, BAR, width - filled - 1, "", percent);
  else
    fprintf(information, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, BAR, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool on, const char* label) {
  // Shared by every spinner of the run; only the thread that drives the
  // spinner touches it.
  static uint8_t frame = 0;
  if (!_on_terminal(information)) return;
  if (!on) {
    _clear_line(information);
    return;
  }
  if (label == nullptr)
    fprintf(information, "\r %s      \r", SPINNER_FRAMES[frame]);
  else
    fprintf(information, "\r (%s) %s      \r", label, SPINNER_FRAMES[frame]);
  frame = static_cast<uint8_t>((frame + 1) % SPINNER_FRAME_COUNT);
}
