// LocationConverter: the OCR engine's XML export of one recognised page to
// the page's two result files.
//
// Word-location file: fixed 8-byte little-endian records {left, top,
// width, height} (16-bit, pixels of the page image), no header; an engine
// word that holds k words of the text file gives k equal records, so that
// the records and the words of the stored text pair one for one.
// Text file: UTF-16LE with the byte-order mark FF FE, one line per line
// record ended by CR LF, words placed by their horizontal gaps (tabs and
// blanks).
//
// The XML is read line by line: the first line with x-res= gives the
// resolution of the coordinates, a line starting "<ln " a text line (its
// baseline= its vertical position), the "<wd " lines after it its words
// (left, top, right, bottom, text).
//
// Words are counted in the text as the text file holds it (entities
// decoded) by the rule the stored page text splits its words by: "@" and
// every letter or digit of any script except the superscripts one, two and
// three and the florin sign are word characters, all else a delimiter.  An
// engine word without a word character gets no record: a mark (one such
// character, or one entity) stays in the text, a longer run of signs is
// left out.
//
// A placeholder line (an empty line the converter inserted for a gap in
// the baselines) is a line of exactly one word entry whose right edge is
// 0: a line a later tile's words join is a line of text like any other.
//
// Beyond what the file formats need, the converter guards against bad
// input: the spacing between two words is at most the page's width (a
// negative or huge coordinate cannot make millions of tabs), the line that
// ends a word list is read like any other line (a "<ln " right after the
// words starts the next text line instead of being lost), and a line index
// above kMaxLineIndex joins the last line instead of inserting millions of
// empty ones.
//
// Thread safety: one object per thread; the host uses one on its main
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace glyphwest {

// The default word-character table of the full-page process: digits,
// 0x40-0x5A, small letters and the letters of windows-1252 above 0x7F.
void DefaultDelimiters(uint8_t table[256]);

struct WordBox {
  uint16_t left, top, width, height;
};

struct WordEntry {
  int32_t top, bottom, left, right;
  std::wstring text;  // entities still encoded
};

struct LineRecord {
  std::vector<WordBox> boxes;
  std::vector<WordEntry> words;
  bool IsPlaceholder() const { return words.size() == 1 && words[0].right == 0; }
};

class LocationConverter {
 public:
  static constexpr int kMaxLineIndex = 4096;


  // Converts one page: false (no file written) when the XML cannot be read
  // or holds no text line.
  bool CreateLocationAndTextFile(const std::wstring& xml, const std::wstring& loc, const std::wstring& txt,
                                 int xres, int yres, int16_t orientation, bool columns, int width, int height);
  // Writes the lines already read; false when there are none.
  bool CreateLocationAndTextFile(const std::wstring& loc, const std::wstring& txt, bool columns);
  // Adds the lines of one XML file (a tile shifted by the offsets); false
  // when it cannot be opened.  append && !first keeps the lines read before.
  bool ReadLineData(const std::wstring& xml, int xres, int yres, int* count, bool append, bool first,
                    int xoffset, int yoffset, int width, int height);

  // Set by the caller before ReadLineData of a tile (the first form sets
  // them itself).
  void SetOrientation(int16_t degrees) { orientation_ = degrees; }

  const std::vector<LineRecord>& Lines() const { return lines_; }
  // Whether the last CreateLocationAndTextFile failed to write a file.
  bool WriteFailed() const { return write_failed_; }
  // The text file's contents without the byte-order mark.
  std::wstring BuildText(unsigned start, bool columns) const;

  static std::wstring DecodeEntities(const std::wstring& s);

 private:
  static bool IsWordChar(wchar_t c);
  int FindNextLineNumber(const std::wstring& line, bool append);
  int InsertEmptyLines(int k);
  void GetWords(int index, const std::wstring& word_line, int xoffset, int yoffset, int width, int height);
  bool CreateHV7LocationFile(const std::wstring& path) const;
  bool CreateTextFile(const std::wstring& path, unsigned start, bool columns) const;
  static int CountPieces(const std::wstring& text);

  std::vector<LineRecord> lines_;
  int line_base_ = 0;
  int16_t orientation_ = 0;
  float fx_ = 0, fy_ = 0;
  // The most spacing steps between two words: the page's width in the
  // XML's units, in steps of 100 (set by ReadLineData).
  unsigned max_spacing_ = 1;
  bool write_failed_ = false;
};

}  // namespace glyphwest
