/*
 * Opens a pseudo-terminal pair 24 rows high and closes both ends when the object goes.
 */
#include "testing/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace wordids::testing {

Terminal::Terminal(unsigned short columns, bool raw) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&master, &line, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
  if (raw) {
    // cfmakeraw() changes only some of the settings, so the line's current ones are read first.
    termios mode{};
    ::tcgetattr(line, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(line, TCSANOW, &mode);
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
}

Terminal::~Terminal() {
  ::close(master);
  ::close(line);
}

}  // namespace wordids::testing
