#include "input/json_records.h"

#include <simdjson.h>

namespace wordids {

struct JsonRecords::Parser {
  simdjson::dom::parser parser;
};

bool JsonRecords::parse_key(std::string_view key, Key& out) {
  out.text = key;
  out.path.clear();
  if (key.empty() || key.front() != '/') {
    out.path.emplace_back(key);
    return !key.empty();
  }
  // RFC 6901: tokens after each '/', "~1" for '/' and "~0" for '~'.
  for (std::size_t at = 1;;) {
    const std::size_t end = std::min(key.find('/', at), key.size());
    std::string token;
    for (std::size_t i = at; i < end; ++i) {
      if (key[i] != '~') {
        token += key[i];
        continue;
      }
      if (i + 1 >= end || (key[i + 1] != '0' && key[i + 1] != '1')) return false;
      token += key[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    out.path.push_back(std::move(token));
    if (end == key.size()) break;
    at = end + 1;
  }
  return true;
}

JsonRecords::JsonRecords(const Rules& rules) : rules_(rules), parser_(std::make_unique<Parser>()) {}

JsonRecords::~JsonRecords() = default;

void JsonRecords::start_file() {
  line_.clear();
  at_ = 0;
  line_number_ = 0;
  ++files_;
}

namespace {

const char* type_name(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::ARRAY:
      return "an array";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "a number";
    case simdjson::dom::element_type::BOOL:
      return "a boolean";
    case simdjson::dom::element_type::STRING:
      return "a string";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

// The value a token names in `from`: an object's field (the last of that
// name, as JSON readers that keep one take it), or an array's element at
// the decimal index; false when there is none.
bool follow(simdjson::dom::element from, const std::string& token, simdjson::dom::element& to) {
  if (from.type() == simdjson::dom::element_type::OBJECT) {
    bool found = false;
    for (const simdjson::dom::key_value_pair field : simdjson::dom::object(from)) {
      if (field.key == token) {
        to = field.value;
        found = true;
      }
    }
    return found;
  }
  if (from.type() == simdjson::dom::element_type::ARRAY) {
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0')) return false;
    std::size_t index = 0;
    for (const char c : token) {
      if (c < '0' || c > '9') return false;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return !from.at(index).get(to);
  }
  return false;
}

// Whether UTF-8 `text` holds a surrogate code point (U+D800 to U+DFFF, as
// ED A0..BF xx): valid UTF-8 holds none, so one can only come from an
// escape that is half of a pair.
bool holds_surrogate(std::string_view text) {
  for (std::size_t at = text.find('\xed'); at != std::string_view::npos; at = text.find('\xed', at + 1)) {
    if (at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0xA0) return true;
  }
  return false;
}

}  // namespace

bool JsonRecords::text_of(std::string_view line, bool& none, std::string& why) {
  none = line.find_first_not_of(" \t\r") == std::string_view::npos;
  if (none) return true;
  // Copied by the parser into a buffer with the padding it reads past the
  // end (SIMDJSON_PADDING).
  simdjson::dom::element document;
  if (const simdjson::error_code error = parser_->parser.parse(line.data(), line.size()).get(document)) {
    why = std::string("not a JSON document (") + simdjson::error_message(error) + ")";
    return false;
  }
  if (document.type() != simdjson::dom::element_type::OBJECT) {
    why = std::string("a record must be a JSON object, not ") + type_name(document.type());
    return false;
  }
  text_.clear();
  simdjson::dom::element value = document;
  for (const std::string& token : rules_.key.path) {
    if (!follow(value, token, value)) {
      text_ += '\n';  // missing: an empty text
      return true;
    }
  }
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) {
    text_ += '\n';
    return true;
  }
  if (value.type() != simdjson::dom::element_type::STRING) {
    why = "field \"" + rules_.key.text + "\" is " + type_name(value.type()) + ", not a string";
    return false;
  }
  const std::string_view text(value);
  if (holds_surrogate(text)) {
    why = "field \"" + rules_.key.text + "\" holds an escape of a lone surrogate";
    return false;
  }
  text_.reserve(text.size() + 1);
  std::size_t from = 0;
  for (std::size_t feed = text.find('\n'); feed != std::string_view::npos; feed = text.find('\n', from)) {
    text_.append(text.substr(from, feed - from));
    text_ += ' ';
    from = feed + 1;
  }
  text_.append(text.substr(from));
  text_ += '\n';
  return true;
}

}  // namespace wordids
