// The western OCR engine (the Tamsik Capture SDK's class library) as the
// host programs use it, over libtesseract and Leptonica.
//
// Objects are handles: copying one copies the handle, and every copy
// reaches the same document, page, image or zone.  A document holds one
// image source and its pages; a page holds one image; an image holds its
// zones.  Recognition runs Tesseract over each zone of the page image (the
// whole image when it has none) and keeps, per line, the words with their
// boxes and confidences and, per character, a record of the character
// array; the converter writes them as the XML the location converter reads
// or as plain text.
//
// Every failure is thrown as CRecException (code and text); nothing here
// prints or ends the process.
//
// Engine settings and what they select:
//   SetRMTradeoff: 0 accurate (inverted text is looked for, dictionary
//     kept), 1 and 2 fast (no inversion pass).
//   SetDecompMethod: 1-3 automatic page layout within each zone.
//   SetRotation: 0 automatic orientation is the caller's (DetectSkew);
//     other values are kept only.
//   SetKeepFrames (converter): true keeps the lines as the layout analysis
//     found them (columns it found as blocks of their own stay apart);
//     false merges the lines of all columns that share a baseline into one
//     line, left to right.
//   Zone type 49 is a text zone; filling method 1 ordinary print, 15 a zone
//     that is not to be read (left alone by recognition).
//
// Orientation codes: 1 upright; 2, 3, 4 the page was turned counter-
// clockwise by 90, 180, 270 degrees, so that CRecImage::Rotate(code) turns
// it clockwise by the same amount back upright.
//
// Character records (CRecPage::GetCharacterArray): a one-dimensional
// SAFEARRAY of 36-byte little-endian records, one per character of the
// page in reading order: 0 left, 2 top, 4 right, 6 bottom (16-bit pixels),
// 8 the word's confidence (16-bit, 0-100), 12 the character (UTF-16 code
// unit, 0 = none), 14 and 16 the first and second alternatives (0 = none),
// 18 the zone index (16-bit), 28 the error level (8-bit, 100 - confidence),
// 31 flags (bit 0 end of line, bit 2 end of word, bit 3 end of zone).
//
// Thread safety: one engine per process, created once and shared; a
// document and everything reached from it belong to one thread at a time.
// Two documents may be recognised on two threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oaidl.h"

class CRecException {
 public:
  CRecException(int code, std::string text) : code_(code), text_(std::move(text)) {}
  int GetCode() const { return code_; }
  const std::string& GetText() const { return text_; }

 private:
  int code_;
  std::string text_;
};

// Codes of CRecException.
enum RecError : int {
  kRecErrorNoEngine = 1,       // the language data cannot be found or loaded
  kRecErrorClosed = 2,         // the document was closed
  kRecErrorNoImage = 3,        // the image file cannot be read, or no image is loaded
  kRecErrorBadArgument = 4,    // an index, rectangle or setting out of range
  kRecErrorCannotWrite = 5,    // an output file cannot be written
  kRecErrorRecognition = 6,    // Tesseract failed on the page
  kRecErrorNotRecognised = 7,  // conversion or character array before recognition
};

namespace recipro {
struct DocumentState;
struct ZoneState;
struct LanguageState;
}  // namespace recipro

class CRecObject {
 public:
  bool IsValid() const { return doc_ != nullptr; }

 protected:
  CRecObject() = default;
  explicit CRecObject(std::shared_ptr<recipro::DocumentState> doc) : doc_(std::move(doc)) {}
  recipro::DocumentState& Doc() const;  // throws kRecErrorClosed
  std::shared_ptr<recipro::DocumentState> doc_;
};

class CRecInfo {
 public:
  CRecInfo(int dpix, int dpiy, int width, int height) : dpix_(dpix), dpiy_(dpiy), width_(width), height_(height) {}
  int GetDPIX() const { return dpix_; }
  int GetDPIY() const { return dpiy_; }
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

 private:
  int dpix_, dpiy_, width_, height_;
};

class CRecZone : public CRecObject {
 public:
  CRecZone() = default;
  void SetLeft(int v);
  void SetTop(int v);
  void SetWidth(int v);
  void SetHeight(int v);
  void SetType(int v);
  void SetFillingMethod(int v);
  void SetModule(int v);
  int GetLeft() const;
  int GetTop() const;
  int GetWidth() const;
  int GetHeight() const;
  int GetType() const;
  int GetFillingMethod() const;
  int GetModule() const;
  // Checks the rectangle against the image (kRecErrorBadArgument when it
  // lies outside or is empty).
  void Refresh();

 private:
  friend class CRecZones;
  CRecZone(std::shared_ptr<recipro::DocumentState> doc, std::shared_ptr<recipro::ZoneState> zone)
      : CRecObject(std::move(doc)), zone_(std::move(zone)) {}
  recipro::ZoneState& Z() const;
  std::shared_ptr<recipro::ZoneState> zone_;
};

class CRecDynamicCollection2 : public CRecObject {
 public:
  int GetCount() const;

 protected:
  using CRecObject::CRecObject;
  CRecDynamicCollection2() = default;
};

class CRecZones : public CRecDynamicCollection2 {
 public:
  CRecZones() = default;
  // Position -1 appends; otherwise the new zone is inserted before it.
  CRecZone Add(int position);
  CRecZone operator[](int index) const;
  // Finds the text zones inside the rectangle (-1 for each value: the whole
  // image) and appends them, each of type 49 and filling method 1.
  void Locate(int left, int top, int width, int height);
  void RemoveAll();

 private:
  friend class CRecImage;
  using CRecDynamicCollection2::CRecDynamicCollection2;
};

class CRecImage : public CRecObject {
 public:
  CRecImage() = default;
  // Reads the document's image source (argument: page of the file, from 1).
  void Load(int page);
  CRecInfo GetInfo() const;
  // Whites out the rectangle (-1 for each value: drops the whole image, as
  // before another image is loaded).
  void Clear(int left, int top, int width, int height);
  void Unlock();
  // Slope in 1/1000 (the skew left to deskewing), orientation code.
  void DetectSkew(int& slope, int& orientation);
  void Rotate(int orientation);
  // Format as CRecImageFile::GetFormat gives it; the other arguments (page,
  // rectangle) must be 0, -1, -1, -1, -1.
  void Save(const std::wstring& path, int format, int page, int left, int top, int width, int height);
  void Preprocess();
  CRecZones GetZones() const;

 private:
  friend class CRecPage;
  using CRecObject::CRecObject;
};

class CRecImageFile {
 public:
  void SetFileName(const std::wstring& path) { path_ = path; }
  const std::wstring& GetFileName() const { return path_; }
  // The file's format (a Leptonica file-format number) for the given page.
  int GetFormat(int page) const;

 private:
  std::wstring path_;
};

class CRecImageSource {
 public:
  explicit CRecImageSource(const CRecImageFile& file) : path_(file.GetFileName()) {}
  const std::wstring& GetFileName() const { return path_; }

 private:
  std::wstring path_;
};

class CRecPage : public CRecObject {
 public:
  CRecPage() = default;
  CRecImage GetImage() const;
  void Recognize();
  // VT_ARRAY | VT_UI1 with 36-byte elements (the records above); the caller
  // clears the VARIANT.
  void GetCharacterArray(VARIANT* out) const;

 private:
  friend class CRecDocument;
  friend class CRecPages;
  using CRecObject::CRecObject;
};

class CRecPages : public CRecDynamicCollection2 {
 public:
  CRecPages() = default;
  // One page per document: a second Add fails.
  CRecPage Add();

 private:
  friend class CRecDocument;
  using CRecDynamicCollection2::CRecDynamicCollection2;
};

class CRecRecognitionLanguage : public CRecObject {
 public:
  unsigned GetID() const;
  void SetEnabled(int on);
  bool GetEnabled() const;

 private:
  friend class CRecRecognitionLanguages;
  CRecRecognitionLanguage(std::shared_ptr<recipro::DocumentState> doc, int index)
      : CRecObject(std::move(doc)), index_(index) {}
  int index_ = 0;
};

class CRecStaticCollection : public CRecObject {
 public:
  int GetCount() const;

 protected:
  using CRecObject::CRecObject;
  CRecStaticCollection() = default;
};

// The languages whose Tesseract data is installed, in the order of the
// engine's language ids (0 English, 1 German, 2 French, 3 Dutch, ...).
// English alone is enabled in a new document.
class CRecRecognitionLanguages : public CRecStaticCollection {
 public:
  CRecRecognitionLanguages() = default;
  CRecRecognitionLanguage operator[](int index) const;
  void DisableAll();

 private:
  friend class CRecDocument;
  using CRecStaticCollection::CRecStaticCollection;
};

class CRecConverter : public CRecObject {
 public:
  CRecConverter() = default;
  // "XML" or "Text"; anything else is refused.
  void SetFileFormat(const std::string& format);
  void SetKeepFrames(bool keep);
  // Writes the recognised page (page, first and last zone: -1 for all).
  void Convert(const std::wstring& path, int page, int firstZone, int lastZone);
  // 1 plain characters, 2 characters with their records (no effect on the
  // files).
  void SetTextLevel(int level);

 private:
  friend class CRecDocument;
  using CRecObject::CRecObject;
};

class CRecDocument : public CRecObject {
 public:
  CRecDocument() = default;
  CRecConverter GetConverter() const;
  void SetImageSource(const CRecImageSource& source);
  CRecPages GetPages() const;
  CRecPage GetActivePage() const;
  CRecRecognitionLanguages GetRecognitionLanguages() const;
  void SetRotation(int v);
  void SetCheck(int v);
  void SetRMTradeoff(int v);
  void SetCorrection(int v);
  void SetDeskew(int v);
  void SetDespeckleMode(int v);
  void SetDecompMethod(int v);
  void SetNongriddedTableDetect(int v);
  void SetFilter(int v);
  void SetInversion(int v);
  // "Unicode" (UTF-16 output) or "ANSI" (windows-1252).
  void SetCodePage(const std::string& name);
  // Ends the document; its handles fail from then on.  Closing twice is
  // harmless.
  void Close();

 private:
  friend class CRecDocuments;
  using CRecObject::CRecObject;
};

class CRecDocuments {
 public:
  CRecDocument Add();
};

class CRecEngine {
 public:
  // Finds the language data (TESSDATA_PREFIX, else Debian's folder) and
  // the installed languages; kRecErrorNoEngine when English is missing.
  CRecEngine();
  CRecDocuments& GetDocuments() { return documents_; }

 private:
  CRecDocuments documents_;
};

namespace recipro {
// The engine's language table: the name of each language id (0 English ...
// 118 Zulu) and the Tesseract language code ("" when Tesseract has none).
struct LanguageEntry {
  const char* name;
  const char* code;
};
const std::vector<LanguageEntry>& LanguageTable();
}  // namespace recipro
