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

Conversion naive_convert(std::string_view input, const ModelOptions& options) {
  Conversion out;
  std::vector<std::string> words;
  std::vector<unsigned long long> counts;
  const auto keep = [&](const std::string& token) {
    if (token[0] >= '0' && token[0] <= '9') return;
    std::size_t id = 0;
    while (id < words.size() && words[id] != token) ++id;
    if (id == words.size()) {
      words.push_back(token);
      counts.push_back(0);
    }
    ++counts[id];
    out.ids += ' ' + std::to_string(id);
  };
  if (options.lines) {
    // Every line feed ends a line; a carriage return is whitespace.
    std::string token;
    for (const char c : input) {
      if (!separates(c)) {
        token += c;
        continue;
      }
      if (!token.empty()) keep(token);
      token.clear();
      if (c == '\n') out.ids += '\n';
    }
    if (!token.empty()) keep(token);
  } else {
    for (const ReaderStep& step : naive_reader_steps(input)) {
      if (step.line_feed_ahead) out.ids += '\n';
      if (step.has_token) keep(step.token);
    }
  }
  for (const std::string& word : words) out.vocabulary += word + '\n';
  if (options.counts) {
    for (const unsigned long long count : counts) out.counts += std::to_string(count) + '\n';
  }
  return out;
}

}  // namespace wordids::testing
