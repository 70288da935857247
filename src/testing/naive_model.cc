/*
 * Works out, with plain strings and maps, what a conversion, a token reader and a decoder should
 * give. A conversion first becomes a list of events, tokens and line ends; naive_convert numbers
 * words as it meets them, or hands over to naive_convert_counted, which counts the whole input
 * before it fixes an id. Both write through ModelIds, whose finish must come last because the .npy
 * headers hold the final lengths. A stopped run keeps the ids and offsets written so far, but gets
 * no vocabulary or counts.
 */
#include "testing/naive_model.h"

#include <algorithm>
#include <cstdio>
#include <map>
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
    // Looks at the input, not at the text built so far: of "\r\r\n" only the second carriage
    // return goes.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }
  return text;
}

// A token and where it begins, or a line end.
struct Event {
  bool line_end;
  std::string token;
  // An offset into the raw input, carriage returns included; left 0 for line ends when not every
  // line feed counts.
  std::uint64_t at;
};

// Takes "\r\n" for a line feed too, so that events can come from the raw input and keep its
// offsets.
bool line_feed_at(std::string_view input, std::size_t i) {
  return (i < input.size() && input[i] == '\n') ||
         (i + 1 < input.size() && input[i] == '\r' && input[i + 1] == '\n');
}

// With `lines`, every line feed is an event. Without it, only one at the very start or directly
// after a token is: "a\n\nb" then gives one line end instead of two, and "a \nb" none instead of
// one.
std::vector<Event> events_of(std::string_view input, bool lines) {
  std::vector<Event> events;
  std::size_t i = 0;
  if (!lines && line_feed_at(input, 0)) events.push_back({true, "", 0});
  for (;;) {
    while (i < input.size() && separates(input[i])) {
      if (lines && input[i] == '\n') events.push_back({true, "", i});
      ++i;
    }
    if (i == input.size()) return events;
    const std::size_t start = i;
    while (i < input.size() && !separates(input[i])) ++i;
    events.push_back({false, std::string(input.substr(start, i - start)), start});
    if (!lines && line_feed_at(input, i)) events.push_back({true, "", i});
  }
}

void put_le(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A .npy 1.0 header of 128 bytes, the way NumPy's format documentation
// describes it.
std::string npy_header(const char* descr, std::uint64_t length) {
  std::string dict = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" +
                     std::to_string(length) + ",), }";
  // Padding to 117 and the line feed make 118 bytes, which with the 10 before them give 128. Even
  // a length of 20 digits fits without being cut.
  dict.resize(117, ' ');
  dict += '\n';
  // The explicit size 8 keeps the zero byte of the version, where a C string would end. The 118
  // and the zero after it are the dictionary's length, low byte first.
  return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(118) + '\0' + dict;
}

}  // namespace

std::vector<ReaderStep> naive_reader_steps(std::string_view input) {
  const std::string text = without_cr_before_lf(input);
  std::vector<ReaderStep> steps;
  std::size_t i = 0;
  for (;;) {
    // Looked at before the separators are skipped, so it tells only of the byte directly after the
    // previous token.
    ReaderStep step{i < text.size() && text[i] == '\n', false, ""};
    if (i == text.size()) {  // nothing ahead: the input has ended
      steps.push_back(step);
      return steps;
    }
    while (i < text.size() && separates(text[i])) ++i;
    while (i < text.size() && !separates(text[i])) step.token += text[i++];
    step.has_token = !step.token.empty();
    steps.push_back(step);
    // Text that ends with a token gets no further step, but separators after it do: "a" gives one
    // step, "a\n" two, the second with a line feed ahead and no token.
    if (!step.has_token || i == text.size()) return steps;
  }
}

namespace {

// The ID file and the offsets file as the model writes them: each id in
// the format, and for each line end the number of ids before it.
struct ModelIds {
  const ModelOptions& options;
  Conversion& out;
  std::uint64_t written = 0;
  std::uint64_t line_ends = 0;

  void line_end() {
    if (options.format == ModelFormat::kText) out.ids += '\n';
    // Counts ids, not bytes or tokens: the first line end of "a b\nc" gives 2 in every format, and
    // a skipped number adds nothing.
    put_le(out.offsets, written, 8);
    ++line_ends;
  }
  void id(std::size_t id) {
    ++written;
    if (options.format == ModelFormat::kText) {
      // The space goes before each id, the first of a line too: " 0 1".
      out.ids += ' ' + std::to_string(id);
    } else {
      put_le(out.ids, id, options.format == ModelFormat::kU16 ? 2 : 4);
    }
  }
  // The .npy headers, with the lengths.
  void finish() {
    if (options.format != ModelFormat::kNpy) return;
    out.ids = npy_header("<u4", written) + out.ids;
    out.offsets = npy_header("<u8", line_ends) + out.offsets;
  }
};

// A vocabulary by count, the plain way: count every word of the whole
// input first, choose and order the words kept, then number the tokens.
Conversion naive_convert_counted(std::string_view input, const ModelOptions& options) {
  const std::vector<std::string> starting = options.initial.value_or(std::vector<std::string>{});
  const std::vector<Event> events = events_of(input, options.lines);
  std::map<std::string, std::uint64_t> count;
  std::map<std::string, std::size_t> first;  // the order of first appearance of new words
  std::map<std::string, std::size_t> in_starting;
  // emplace leaves an existing entry alone, so a word listed twice keeps its first index.
  for (std::size_t i = 0; i < starting.size(); ++i) in_starting.emplace(starting[i], i);
  for (const Event& event : events) {
    if (event.line_end || (event.token[0] >= '0' && event.token[0] <= '9')) continue;
    // Ranks new words 0, 1, 2 as they appear; a repeated word changes nothing, as emplace keeps
    // the first rank.
    if (in_starting.count(event.token) == 0) first.emplace(event.token, first.size());
    ++count[event.token];
  }
  std::vector<std::string> candidates;
  for (const auto& [word, order] : first) {
    // Only new words are pruned; the starting ones stay, whatever their count. A frozen vocabulary
    // takes no new word at all.
    if (!options.frozen && count[word] >= options.min_count) candidates.push_back(word);
  }
  const auto appearance = [&](const std::string& a, const std::string& b) { return first[a] < first[b]; };
  const auto by_count = [&](const std::string& a, const std::string& b) {
    // Words of equal count go by first appearance. No two words compare equal, so the result does
    // not depend on how std::sort treats ties.
    return count[a] != count[b] ? count[a] > count[b] : first[a] < first[b];
  };
  if (options.kept_words) {
    std::sort(candidates.begin(), candidates.end(), by_count);
    // The limit includes the starting words: with 10 kept and 4 starting, the 6 most frequent new
    // ones stay. It must not be below the number of starting words, as the subtraction is
    // unsigned.
    if (candidates.size() > *options.kept_words - starting.size()) candidates.resize(*options.kept_words - starting.size());
  }
  if (options.order_by_count) {
    std::sort(candidates.begin(), candidates.end(), by_count);
  } else {
    // The candidates come out of the map in byte order, or by count after the pruning, so
    // appearance order has to be restored.
    std::sort(candidates.begin(), candidates.end(), appearance);
  }
  std::vector<std::string> words = starting;
  words.insert(words.end(), candidates.begin(), candidates.end());
  std::map<std::string, std::size_t> ids;
  for (std::size_t id = 0; id < words.size(); ++id) ids.emplace(words[id], id);

  Conversion out;
  ModelIds written{options, out};
  std::vector<std::uint64_t> final_counts(words.size(), 0);
  std::vector<std::uint64_t> documents(words.size(), 0);
  std::vector<std::uint64_t> last_line(words.size(), 0);
  // Lines count from 1, so that the 0 in last_line means a word not yet seen on any line.
  std::uint64_t line = 1;
  for (const Event& event : events) {
    if (event.line_end) {
      written.line_end();
      ++line;
      continue;
    }
    if (event.token[0] >= '0' && event.token[0] <= '9') continue;
    std::size_t id;
    if (const auto found = ids.find(event.token); found != ids.end()) {
      id = found->second;
    } else if (options.frozen && options.unknown == ModelOptions::Unknown::kError) {
      out.stop = Conversion::Stop::kUnknownWord;
      out.refused_word = event.token;
      out.refused_at = event.at;
      break;
    } else if (options.unknown == ModelOptions::Unknown::kReplace) {
      id = options.unknown_id;
    } else {
      continue;  // dropped
    }
    if (options.format == ModelFormat::kU16 && id >= 65536) {
      out.stop = Conversion::Stop::kKeptPastU16;
      // Names the first word past the 16-bit ids, which need not be the token met. The ids before
      // that token are already written.
      out.refused_word = words[65536];
      break;
    }
    ++final_counts[id];
    // Counts a word once for each line, however often the line repeats it.
    if (last_line[id] != line) {
      last_line[id] = line;
      ++documents[id];
    }
    written.id(id);
  }
  written.finish();
  if (out.stop != Conversion::Stop::kNone) return out;
  for (std::size_t id = 0; id < words.size(); ++id) {
    out.vocabulary += words[id] + '\n';
    out.counts += std::to_string(final_counts[id]) + '\n';
    out.document_counts += std::to_string(documents[id]) + '\n';
  }
  if (!options.counts) out.counts.clear();
  return out;
}

}  // namespace

Conversion naive_convert(std::string_view input, const ModelOptions& options) {
  if (options.by_count()) return naive_convert_counted(input, options);
  Conversion out;
  std::vector<std::string> words = options.initial.value_or(std::vector<std::string>{});
  std::map<std::string, std::size_t> ids;
  for (std::size_t id = 0; id < words.size(); ++id) ids.emplace(words[id], id);
  std::vector<unsigned long long> counts(words.size(), 0);
  ModelIds written{options, out};
  for (const Event& event : events_of(input, options.lines)) {
    if (event.line_end) {
      written.line_end();
      continue;
    }
    const std::string& token = event.token;
    if (token[0] >= '0' && token[0] <= '9') continue;
    std::size_t id;
    if (const auto found = ids.find(token); found != ids.end()) {
      id = found->second;
    } else if (options.frozen) {
      if (options.unknown == ModelOptions::Unknown::kDrop) continue;
      if (options.unknown == ModelOptions::Unknown::kError) {
        out.stop = Conversion::Stop::kUnknownWord;
        out.refused_word = token;
        out.refused_at = event.at;
        break;
      }
      // Must be an id of the starting vocabulary, because it indexes counts below.
      id = options.unknown_id;
    } else if (words.size() >= options.max_words) {
      // A full vocabulary still converts the words it knows; only a new one ends the run.
      out.stop = Conversion::Stop::kNoMoreIds;
      out.refused_word = token;
      out.refused_at = event.at;
      break;
    } else {
      // The size before the word is added is its id, so ids have no gaps: "b a b" becomes 0 1 0.
      // words and counts must grow together, as both are indexed by id.
      id = words.size();
      words.push_back(token);
      counts.push_back(0);
      ids.emplace(token, id);
    }
    ++counts[id];
    written.id(id);
  }
  written.finish();
  if (out.stop != Conversion::Stop::kNone) return out;
  for (const std::string& word : words) out.vocabulary += word + '\n';
  if (options.counts) {
    for (const unsigned long long count : counts) out.counts += std::to_string(count) + '\n';
  }
  return out;
}

std::string naive_decode(std::string_view ids, ModelFormat format, const std::vector<std::string>& vocabulary,
                         std::optional<std::string_view> offsets) {
  // Starts with one open line, and each line end opens another, so there is one more line than
  // line ends.
  std::vector<std::vector<std::string>> lines(1);
  std::size_t line_ends = 0;
  if (format == ModelFormat::kText) {
    std::string number;
    const auto end_number = [&] {
      // Two separators in a row leave no digits between them, and then nothing is added.
      if (!number.empty()) lines.back().push_back(vocabulary[std::stoul(number)]);
      number.clear();
    };
    for (const char c : ids) {
      if (c >= '0' && c <= '9') {
        number += c;
        continue;
      }
      end_number();
      if (c == '\n') lines.emplace_back();
    }
    // The last number may have no byte after it to end it.
    end_number();
    line_ends = lines.size() - 1;
  } else {
    const std::size_t width = format == ModelFormat::kU16 ? 2 : 4;
    if (format == ModelFormat::kNpy) ids.remove_prefix(128);
    std::vector<std::uint64_t> ends;
    // Binary ids carry no line ends of their own: without offsets they all decode to one line with
    // no line feed.
    if (offsets) {
      std::string_view entries = *offsets;
      if (format == ModelFormat::kNpy) entries.remove_prefix(128);
      for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
        std::uint64_t entry = 0;
        for (std::size_t b = 0; b < 8; ++b) entry |= std::uint64_t{static_cast<unsigned char>(entries[at + b])} << (8 * b);
        ends.push_back(entry);
      }
    }
    std::size_t next = 0;
    for (std::size_t at = 0; at + width <= ids.size(); at += width) {
      // A loop, because equal entries stand for empty lines: offsets 2 and 2 close the line of the
      // first two ids and then an empty one.
      while (next < ends.size() && ends[next] == at / width) {
        lines.emplace_back();
        ++next;
      }
      std::uint64_t id = 0;
      for (std::size_t b = 0; b < width; ++b) id |= std::uint64_t{static_cast<unsigned char>(ids[at + b])} << (8 * b);
      lines.back().push_back(vocabulary[id]);
    }
    // Line ends after the last id equal the number of ids, which the loop above never reaches.
    for (; next < ends.size(); ++next) lines.emplace_back();
    line_ends = lines.size() - 1;
  }
  std::string text;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    for (std::size_t w = 0; w < lines[l].size(); ++w) text += (w == 0 ? "" : " ") + lines[l][w];
    // What follows the last line end gets no line feed: " 0\n" gives a word and a line feed, " 0"
    // the word alone.
    if (l < line_ends) text += '\n';
  }
  return text;
}

std::vector<std::string> lines_of(std::string_view vocabulary) {
  std::vector<std::string> words;
  while (!vocabulary.empty()) {
    const std::size_t end = vocabulary.find('\n');
    // A line feed at the end adds no empty word: "a\nb\n" and "a\nb" both give two words. An empty
    // line in between does give one.
    words.emplace_back(vocabulary.substr(0, end));
    if (end == std::string_view::npos) break;
    vocabulary.remove_prefix(end + 1);
  }
  return words;
}

}  // namespace wordids::testing
