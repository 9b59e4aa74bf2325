// CStdioFileEx: a text file read and written line by line in either of
// two encodings: UTF-16LE with a byte-order mark, or a multibyte code page
// (by default the ANSI code page).
//
// Opened for reading in text mode, a file that begins with the bytes FF FE
// is read as UTF-16LE (in binary mode); any other as multibyte text, at
// most 4095 bytes a line.  Written with the flag modeWriteUnicode, the text
// goes out as UTF-16LE code units after a byte-order mark at the start of
// the file; otherwise converted to the code page ('#' for characters it
// lacks).  Text mode keeps the C run-time's line ends: "\r\n" in the file
// is "\n" in memory.
//
// This platform has no buffered text-file class of its own, so the class
// carries its file itself; its flags keep the values of that class.
// Failures of the file operations throw std::system_error; Open answers
// false.
//
// Thread safety: one thread at a time per object.
#pragma once

#include <cstdio>
#include <string>

#include "wintypes.h"

class CStdioFileEx {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
    modeWriteUnicode = 0x20000,
  };

  CStdioFileEx() = default;
  virtual ~CStdioFileEx();
  CStdioFileEx(const CStdioFileEx&) = delete;
  CStdioFileEx& operator=(const CStdioFileEx&) = delete;

  // A null path throws std::invalid_argument.
  virtual void SetFilePath(const wchar_t* path);
  virtual bool Open(const wchar_t* path, UINT flags);
  virtual void WriteString(const std::wstring& text);
  // The next line without its line end; false at the end of the file.
  virtual bool ReadString(std::wstring& line);
  void Close();

  bool IsUnicodeText() const { return unicode_; }
  UINT flags() const { return flags_; }
  // -1: the ANSI code page.
  void SetCodePage(int code_page) { code_page_ = code_page; }

 private:
  UINT CodePage() const;
  bool TextMode() const { return !(flags_ & typeBinary); }

  std::FILE* file_ = nullptr;
  std::wstring path_;
  bool unicode_ = false;
  UINT flags_ = 0;
  int code_page_ = -1;
};
