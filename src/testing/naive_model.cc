#include "testing/naive_model.h"

#include <string>

namespace wordids::testing {

namespace {

bool separates(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// Every carriage return directly before a line feed is dropped.
std::string without_cr_before_lf(std::string_view input) {
  std::string text;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  return text;
}

}  // namespace

std::vector<ReaderStep> naive_reader_steps(std::string_view input) {
  const std::string text = without_cr_before_lf(input);
  std::vector<ReaderStep> steps;
  std::size_t i = 0;
  for (;;) {
    ReaderStep step{i < text.size() && text[i] == '\n', false, ""};
    if (i == text.size()) {  // nothing ahead: the input has ended
      steps.push_back(step);
      return steps;
    }
    while (i < text.size() && separates(text[i])) ++i;
    while (i < text.size() && !separates(text[i])) step.token += text[i++];
    step.has_token = !step.token.empty();
    steps.push_back(step);
    if (!step.has_token || i == text.size()) return steps;
  }
}

Conversion naive_convert(std::string_view input) {
  Conversion out;
  std::vector<std::string> words;
  for (const ReaderStep& step : naive_reader_steps(input)) {
    if (step.line_feed_ahead) out.ids += '\n';
    if (!step.has_token || (step.token[0] >= '0' && step.token[0] <= '9')) continue;
    std::size_t id = 0;
    while (id < words.size() && words[id] != step.token) ++id;
    if (id == words.size()) words.push_back(step.token);
    out.ids += ' ' + std::to_string(id);
  }
  for (const std::string& word : words) out.vocabulary += word + '\n';
  return out;
}

}  // namespace wordids::testing
