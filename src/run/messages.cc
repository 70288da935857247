#include "run/messages.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace wordids {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned min_second = 0x80;
  unsigned max_second = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) min_second = 0xA0;  // no overlong forms
    if (lead == 0xED) max_second = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < min_second || byte(1) > max_second) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The number of bytes at the start of `s` that can stand inside single
// quotes: a printable character or a whole UTF-8 sequence. 0 for a control
// byte or a byte that starts no valid sequence.
std::size_t plain_length(std::string_view s) {
  if (is_control(static_cast<unsigned char>(s[0]))) return 0;
  return utf8_length(s);
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
  }
}

}  // namespace

std::string quote(std::string_view path) {
  bool plain = true;
  for (std::size_t i = 0; i < path.size() && plain;) {
    const std::size_t n = plain_length(path.substr(i));
    plain = n != 0;
    i += n;
  }
  std::string out;
  if (plain) {
    out.reserve(path.size() + 2);
    out += '\'';
    out.append(path);
    out += '\'';
    return out;
  }

  // Runs of plain characters in '...', a single quote as \', and runs of
  // other bytes in $'...' with C escapes.
  bool in_quotes = false;
  bool in_dollar = false;
  const auto close = [&] {
    if (in_quotes || in_dollar) out += '\'';
    in_quotes = in_dollar = false;
  };
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = plain_length(path.substr(i));
    if (path[i] == '\'') {
      close();
      out += "\\'";
      ++i;
    } else if (n != 0) {
      if (!in_quotes) {
        close();
        out += '\'';
        in_quotes = true;
      }
      out.append(path.substr(i, n));
      i += n;
    } else {
      if (!in_dollar) {
        close();
        out += "$'";
        in_dollar = true;
      }
      append_escaped(out, static_cast<unsigned char>(path[i]));
      ++i;
    }
  }
  close();
  return out;
}

namespace {
const char* program_name = "wordids";
}  // namespace

void set_program_name(const char* name) { program_name = name; }

void complain(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int body = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line = std::string(program_name) + ": ";
  if (body > 0) {
    const std::size_t prefix = line.size();
    line.resize(prefix + static_cast<std::size_t>(body) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(body) + 1, format, again);
    line.pop_back();
  }
  va_end(again);
  line += '\n';
  // One write, so that the message arrives whole when several processes
  // share standard error; a message that cannot be written is lost.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace wordids
