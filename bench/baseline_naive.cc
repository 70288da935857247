// The plain standard-library way to do wordids' job: std::ifstream, getline,
// an istringstream split and std::unordered_map<std::string, int>. It is the
// baseline the benchmark compares wordids with, and on text without NUL
// bytes or lone carriage returns it writes the same files.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "Usage: baseline_naive INPUT ID_FILE VOCABULARY_FILE\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  std::ofstream ids(argv[2]);
  std::ofstream vocabulary(argv[3]);
  if (!input || !ids || !vocabulary) {
    std::cerr << "Error opening Files\n";
    return 1;
  }
  std::unordered_map<std::string, int> id_of;
  std::vector<const std::string*> words;
  std::string line;
  bool first = true;
  while (std::getline(input, line)) {
    const bool ended_by_line_feed = !input.eof();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream split(line);
    std::string word;
    while (split >> word) {
      if (word[0] >= '0' && word[0] <= '9') continue;
      auto [it, fresh] = id_of.emplace(word, static_cast<int>(id_of.size()));
      if (fresh) words.push_back(&it->first);
      ids << ' ' << it->second;
    }
    // A line end goes out where a line feed directly follows a word.
    const bool after_word = !line.empty() && !std::isspace(static_cast<unsigned char>(line.back()));
    if (ended_by_line_feed && (after_word || (first && line.empty()))) ids << '\n';
    first = false;
  }
  for (const std::string* word : words) vocabulary << *word << '\n';
  return 0;
}
