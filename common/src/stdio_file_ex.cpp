#include "hvcommon/stdio_file_ex.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "hvcommon/code_page_text.h"
#include "hvutf16.h"
#include "winbase.h"

namespace {

constexpr size_t kMaxLineBytes = 4095;

std::string NativeOf(const std::wstring& path) {
  std::string out;
  DWORD error = 0;
  if (!hv::NativePath(path.c_str(), &out, &error)) return {};
  return out;
}

[[noreturn]] void ThrowErrno() { throw std::system_error(errno ? errno : EIO, std::generic_category()); }

void StripLineEnd(std::wstring& line) {
  if (line.size() >= 2 && line[line.size() - 2] == L'\r' && line.back() == L'\n')
    line.resize(line.size() - 2);
  else if (!line.empty() && (line.back() == L'\r' || line.back() == L'\n'))
    line.pop_back();
}

}  // namespace

CStdioFileEx::~CStdioFileEx() { Close(); }

void CStdioFileEx::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void CStdioFileEx::SetFilePath(const wchar_t* path) {
  if (!path) throw std::invalid_argument("CStdioFileEx::SetFilePath: null path");
  path_ = path;
}

UINT CStdioFileEx::CodePage() const { return code_page_ < 0 ? CP_ACP : static_cast<UINT>(code_page_); }

bool CStdioFileEx::Open(const wchar_t* path, UINT flags) {
  Close();
  unicode_ = false;
  if (!path) return false;
  std::string native = NativeOf(path);
  if (native.empty()) return false;
  bool writing = flags & (modeWrite | modeReadWrite);
  if (!(flags & typeBinary) && !(flags & modeCreate) && !writing) {
    if (std::FILE* probe = std::fopen(native.c_str(), "rb")) {
      unsigned char bom[2];
      if (std::fread(bom, 1, 2, probe) == 2 && bom[0] == 0xFF && bom[1] == 0xFE) {
        unicode_ = true;
        flags = (flags & ~UINT(typeText)) | typeBinary;
      }
      std::fclose(probe);
    }
  }
  const char* mode = "rb";
  if (flags & modeCreate)
    mode = (flags & modeNoTruncate) ? ((flags & modeReadWrite) ? "a+b" : "ab") : ((flags & modeReadWrite) ? "w+b" : "wb");
  else if (flags & modeReadWrite)
    mode = "r+b";
  else if (flags & modeWrite)
    mode = "r+b";
  file_ = std::fopen(native.c_str(), mode);
  if (!file_) return false;
  flags_ = flags;
  path_ = path;
  return true;
}

void CStdioFileEx::WriteString(const std::wstring& text) {
  std::string bytes;
  if (flags_ & modeWriteUnicode) {
    if (!file_ || std::ftell(file_) == 0) bytes = "\xFF\xFE";
    bytes += hv::ToUtf16Le(text);
  } else {
    std::wstring out = text;
    if (TextMode()) {
      // The run-time's text mode writes a line end as CR LF.
      std::wstring crlf;
      for (wchar_t c : out) {
        if (c == L'\n') crlf += L'\r';
        crlf += c;
      }
      out.swap(crlf);
    }
    UINT cp = CodePage();
    if (cp == CP_UTF8) {
      bytes = hv::common::BytesInCodePage(cp, out);
    } else {
      int n = WideCharToMultiByte(cp, 0, out.data(), static_cast<int>(out.size()), nullptr, 0, "#", nullptr);
      bytes.assign(n > 0 ? n : 0, '\0');
      if (n > 0) WideCharToMultiByte(cp, 0, out.data(), static_cast<int>(out.size()), bytes.data(), n, "#", nullptr);
    }
  }
  if (!file_) throw std::system_error(EBADF, std::generic_category());
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) ThrowErrno();
}

bool CStdioFileEx::ReadString(std::wstring& line) {
  if (!file_) throw std::system_error(EBADF, std::generic_category());
  if (unicode_) {
    if (std::ftell(file_) == 0) std::fseek(file_, 2, SEEK_SET);
    std::string bytes;
    unsigned char unit[2];
    while (std::fread(unit, 1, 2, file_) == 2) {
      bytes.append(reinterpret_cast<char*>(unit), 2);
      if (unit[0] == '\n' && unit[1] == 0) break;
    }
    if (std::ferror(file_)) ThrowErrno();
    if (bytes.empty()) return false;
    line = hv::FromUtf16Le(bytes.data(), bytes.size());
    StripLineEnd(line);
    return true;
  }
  std::string bytes;
  int c = 0;
  while (bytes.size() < kMaxLineBytes && (c = std::fgetc(file_)) != EOF) {
    bytes += static_cast<char>(c);
    if (c == '\n') break;
  }
  if (std::ferror(file_)) ThrowErrno();
  if (bytes.empty()) return false;
  if (TextMode() && bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' && bytes.back() == '\n')
    bytes.erase(bytes.size() - 2, 1);
  std::wstring text = hv::common::TextInCodePage(CodePage(), bytes);
  if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
  if (!text.empty()) line = text;
  StripLineEnd(line);
  return true;
}
