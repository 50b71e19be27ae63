// The reader over a public corpus of JSON parsing cases (tests/fixtures/json-test-suite, MIT licence):
// every y_ text is accepted, every n_ text refused, and each implementation-defined i_ text gets the
// decision written down below, so that a change of behaviour shows.
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace orvi::json {
namespace {
namespace fs = std::filesystem;

enum class decision { accept, refuse };

// What the reader does with the implementation-defined cases, and why.
const std::map<std::string, decision>& implementation_defined() {
  // Numbers: a syntactically valid number is accepted, however large or small its value; only an
  // exponent whose digits do not fit a machine integer is refused. Fields take only non-negative
  // integers that fit 64 bits, so a number out of range is refused where it is read into a field.
  // Strings: bytes that are not UTF-8 and lone or broken UTF-16 surrogates read as U+FFFD, so that
  // a message with one bad character keeps the rest of its text.
  // Encodings: a text in UTF-16 is refused (JSON on the wire is UTF-8); so is a byte order mark.
  // Nesting: far deeper than any record is accepted.
  static const std::map<std::string, decision> table = {
      {"i_number_double_huge_neg_exp.json", decision::accept},
      {"i_number_huge_exp.json", decision::refuse},
      {"i_number_neg_int_huge_exp.json", decision::accept},
      {"i_number_pos_double_huge_exp.json", decision::accept},
      {"i_number_real_neg_overflow.json", decision::accept},
      {"i_number_real_pos_overflow.json", decision::accept},
      {"i_number_real_underflow.json", decision::accept},
      {"i_number_too_big_neg_int.json", decision::accept},
      {"i_number_too_big_pos_int.json", decision::accept},
      {"i_number_very_big_negative_int.json", decision::accept},
      {"i_object_key_lone_2nd_surrogate.json", decision::accept},
      {"i_string_1st_surrogate_but_2nd_missing.json", decision::accept},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", decision::accept},
      {"i_string_UTF-16LE_with_BOM.json", decision::refuse},
      {"i_string_UTF-8_invalid_sequence.json", decision::accept},
      {"i_string_UTF8_surrogate_U+D800.json", decision::accept},
      {"i_string_incomplete_surrogate_and_escape_valid.json", decision::accept},
      {"i_string_incomplete_surrogate_pair.json", decision::accept},
      {"i_string_incomplete_surrogates_escape_valid.json", decision::accept},
      {"i_string_invalid_lonely_surrogate.json", decision::accept},
      {"i_string_invalid_surrogate.json", decision::accept},
      {"i_string_invalid_utf-8.json", decision::accept},
      {"i_string_inverted_surrogates_U+1D11E.json", decision::accept},
      {"i_string_iso_latin_1.json", decision::accept},
      {"i_string_lone_second_surrogate.json", decision::accept},
      {"i_string_lone_utf8_continuation_byte.json", decision::accept},
      {"i_string_not_in_unicode_range.json", decision::accept},
      {"i_string_overlong_sequence_2_bytes.json", decision::accept},
      {"i_string_overlong_sequence_6_bytes.json", decision::accept},
      {"i_string_overlong_sequence_6_bytes_null.json", decision::accept},
      {"i_string_truncated-utf-8.json", decision::accept},
      {"i_string_utf16BE_no_BOM.json", decision::refuse},
      {"i_string_utf16LE_no_BOM.json", decision::refuse},
      {"i_structure_500_nested_arrays.json", decision::accept},
      {"i_structure_UTF-8_BOM_empty_object.json", decision::refuse},
  };
  return table;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(ORVI_JSON_SUITE) / "test_parsing"))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Whether every decoded key and string is valid UTF-8.
bool decoded_text_is_utf8(const token_list& list) {
  for (const token& t : list.tokens()) {
    if (t.kind != token::key && t.kind != token::string) continue;
    std::string_view s = list.text(t);
    for (std::size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
      i += n;
    }
  }
  return true;
}

TEST(Conformance, CorpusOfParsingCases) {
  auto files = corpus();
  ASSERT_GE(files.size(), 300u) << "the corpus is missing from " << ORVI_JSON_SUITE;
  std::size_t seen[3] = {};
  for (const fs::path& p : files) {
    std::string name = p.filename().string();
    std::string text = read_bytes(p);
    auto parsed = token_list::parse(text);
    bool accepted = static_cast<bool>(parsed);
    if (accepted) {
      EXPECT_TRUE(decoded_text_is_utf8(*parsed)) << name << ": decoded text is not UTF-8";
    }
    switch (name[0]) {
      case 'y':
        ++seen[0];
        EXPECT_TRUE(accepted) << name << " refused: " << parsed.error().message();
        break;
      case 'n':
        ++seen[1];
        EXPECT_FALSE(accepted) << name << " accepted";
        break;
      case 'i': {
        ++seen[2];
        auto it = implementation_defined().find(name);
        if (it == implementation_defined().end()) {
          ADD_FAILURE() << name << ": no decision written down (the reader " << (accepted ? "accepts" : "refuses")
                        << " it)";
          break;
        }
        EXPECT_EQ(accepted, it->second == decision::accept)
            << name << ": the reader " << (accepted ? "accepts" : "refuses") << " it";
        break;
      }
      default: ADD_FAILURE() << "unexpected file " << name;
    }
  }
  EXPECT_EQ(seen[2], implementation_defined().size()) << "a written decision has no file";
  RecordProperty("accepted_y", static_cast<int>(seen[0]));
  RecordProperty("refused_n", static_cast<int>(seen[1]));
}

// What the repaired strings read as: broken text becomes U+FFFD and the rest is kept.
TEST(Conformance, RepairedStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"i_string_invalid_lonely_surrogate.json", fffd},
      {"i_string_1st_surrogate_but_2nd_missing.json", fffd},
      {"i_string_iso_latin_1.json", fffd},
      {"i_string_inverted_surrogates_U+1D11E.json", fffd + fffd},
      {"i_string_incomplete_surrogate_and_escape_valid.json", fffd + "\n"},
  };
  for (const auto& c : cases) {
    std::string text = read_bytes(fs::path(ORVI_JSON_SUITE) / "test_parsing" / c.file);
    auto parsed = token_list::parse(text);
    ASSERT_TRUE(parsed) << c.file;
    std::string got;
    for (const token& t : parsed->tokens())
      if (t.kind == token::string) got += parsed->text(t);
    EXPECT_EQ(got, c.text) << c.file;
  }
}

}  // namespace
}  // namespace orvi::json
