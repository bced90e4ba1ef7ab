#pragma once
// Console display: information on standard output (standard error when a
// script takes standard output for a document), errors on standard error,
// and a progress bar and spinner redrawn in place on a terminal.
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/UpdaterDisplayInterface.h"
#include "common/HarmlessText.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so progress and
  // messages appear at once and in order.
  CLI_Display();
  ~CLI_Display() = default;

  // Where information lines, the progress bar and the spinner go: standard
  // output unless the caller wants standard output for a document of its
  // own (--json), when they go to standard error instead.
  void set_information_stream(FILE* stream) { information = stream; }

  // The three progress operations print nothing when the information stream
  // is not a terminal.
  void display_progress(bool on) override;
  void update_progress(double fraction, const char* label) override;
  void update_spinner(bool on, const char* label) override;
  void info_message(const char* text) override;
  void error_message(const char* text) override;

  static constexpr const char* BAR =
      "=====================================================================";
  static constexpr int BAR_WIDTH = 69;
  static constexpr int CLEAR_WIDTH = 88;
  static constexpr int SPINNER_FRAME_COUNT = 8;
  static constexpr const char* SPINNER_FRAMES[SPINNER_FRAME_COUNT] = {
      ".", "..", "...", "....", ".....", "....", "...", ".."};

 private:
  FILE* information = stdout;
};
