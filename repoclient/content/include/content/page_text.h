// The text of a page and its words.
//
// CHVText ("repoclient.Text"): made by the page's Text member (a new one per
// call, a copy of the page's values); it loads the page text ("ppart=txt")
// and the word locations ("ppart=loc") on first use, cuts the text into
// words (a run of word characters and the run of delimiters behind it),
// gives word i the rectangle of location record i, and on Update writes
// the text (UTF-16LE, no byte-order mark) and the location records back.
// A text put before the first load is kept by that load (only the server's
// word locations are taken), and Update loads first, so a send never
// writes word locations it did not read.
//
// CHVWord ("repoclient.Word"): a word's text, trailing delimiters and
// rectangle, a plain value.
//
// CHVTextReadStream / CHVTextWriteStream ("repoclient.TextReadStream",
// "repoclient.TextWriteStream"): the stored text bytes as they are, and an
// upload that converts what it is given to UTF-16LE with ICU (UTF-8 and
// UTF-16BE by their signature, text without one from the system's code
// page; UTF-16LE and other Unicode forms as they are), collects it and
// sends it with one "PUT" when it is closed.  Releasing an open write
// stream sends nothing: only a Close stores the text.
//
// CHVWordStream ("repoclient.WordStream"): the words of a text one at a
// time, each with its delimiters, cut by the same rule.
//
// Word characters: "@" and every letter or digit of the Unicode repertoire
// except U+00B2, U+00B3, U+00B9 and U+0192.
//
// Errors: COM members return HRESULTs with the COM error object;
// CreateForDispatch and the hooks throw.
// Thread safety: registered "Both" (atomic reference counts); one caller
// at a time per object.
#pragma once

#include <unicode/ucnv.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atlcom.h"
#include "content/content_owner.h"
#include "content/stream_dispatch.h"
#include "content/resource_ids.h"
#include "content/write_stream.h"
#include "entries/lockable_dispatch.h"
#include "repoclient.h"

namespace repoclient {
class LazySpoolBuf;
}

namespace repoclient::content {

class CHVPage;

// The splitter's text and position (in characters).
struct WordCursor {
  std::wstring text;
  size_t position = 0;
  bool AtEnd() const { return position >= text.size(); }
};

bool IsWordCharacter(wchar_t c);
// One word and the delimiters behind it from the cursor on; 0x80040365
// when the cursor is at the end.
void SplitWordAndDelimiters(WordCursor& cursor, std::wstring& word, std::wstring& delimiters);

// Text that may be absent (a null BSTR) as COM sees it: up to the first
// zero character.
std::wstring TextUpToZero(BSTR text);

class CHVWord : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CHVWord, &CLSID_HVWord>,
                public IDispatchImpl<IHVWord>,
                public ISupportErrorInfoImpl<&IID_IHVWord> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVWORD)

  BEGIN_COM_MAP(CHVWord)
    COM_INTERFACE_ENTRY(IHVWord)
    COM_INTERFACE_ENTRY2(IDispatch, IHVWord)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVWord();
  ~CHVWord();
  HRESULT FinalConstruct();

  static CComPtr<IDispatch> CreateForDispatch(const HVRectStruct& rectangle, const std::wstring& text,
                                              const std::wstring& delimiters);

  HRESULT get_Text(BSTR* pVal) override;
  HRESULT put_Text(BSTR newVal) override;
  HRESULT get_TrailingDelimiters(BSTR* pVal) override;
  HRESULT put_TrailingDelimiters(BSTR newVal) override;
  HRESULT get_Dimensions(IDispatch** pVal) override;

 private:
  CComBSTR text_, delimiters_;
  CComPtr<IHVRectangle> dimensions_;
};

class CHVText : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CHVText, &CLSID_HVText>,
                public LockableDispatch<IHVText, IHVHasEntryLock>,
                public ISupportErrorInfoImpl<&IID_IHVText, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEXT)

  BEGIN_COM_MAP(CHVText)
    COM_INTERFACE_ENTRY(IHVText)
    COM_INTERFACE_ENTRY2(IHVLockable, IHVText)
    COM_INTERFACE_ENTRY2(IHVObject, IHVText)
    COM_INTERFACE_ENTRY2(IDispatch, IHVText)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVText();
  ~CHVText() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVPage& page);

  // ---- object-base hooks ----
  bool HasPendingChanges() override { return true; }
  bool IsIdentified() override;
  void SendPropertiesToServer(const ListPtr& first, const ListPtr& second, PropVal::List& headers,
                              std::shared_ptr<PropVal>& reply) override;
  HttpUrlHvso GetObjectUrl() override;
  void GetPropertiesFromServer(PropVal::List& headers, RequestContext& context) override;
  bool ReadProperty(const PropVal&) override { return false; }
  GUID GetInterfaceId() override { return IID_IHVText; }
  void CheckWritable() override;

  // ---- IHVText ----
  HRESULT get_Text(BSTR* pVal) override;
  HRESULT put_Text(BSTR newVal) override;
  HRESULT get_Document(IDispatch** pVal) override;
  HRESULT get_WordCount(LONG* pVal) override;
  HRESULT get_Word(LONG Index, IDispatch** pVal) override;
  HRESULT AppendWord(IDispatch* Word) override;
  HRESULT DeleteAllWords() override;
  HRESULT get_IsEmpty(VARIANT_BOOL* pVal) override;
  HRESULT get_FileInfo(IDispatch** pVal) override;
  HRESULT get_ReadStream(IDispatch** pVal) override;
  HRESULT get_WriteStream(IDispatch** pVal) override;
  HRESULT get_MimeType(BSTR* pVal) override;
  HRESULT get_IsAnsi(VARIANT_BOOL* pVal) override;
  HRESULT get_PageNum(LONG* pVal) override;

  LONGLONG textSize() const { return textSize_; }
  void SetTextSize(LONGLONG size) { textSize_ = size; }
  const CComBSTR& pageId() const { return pageId_; }
  const std::vector<HVRectStruct>& records() const { return records_; }

 private:
  void EnsureTextLoaded();
  void BuildWords();
  void AddWord(const std::wstring& text, const std::wstring& delimiters, const HVRectStruct& rectangle);
  HttpUrlHvso PartUrl(const wchar_t* part);
  // The reply body of a "GET" of `part`, at most `most` bytes (else
  // `tooLarge`).
  std::string ReadPart(const wchar_t* part, RequestContext& context, uint64_t most, HRESULT tooLarge);

  WordCursor cursor_;
  ContentOwner owner_;
  LONG pageNum_ = 0;
  CComBSTR pageId_;
  ULONG flags_ = 0;
  LONGLONG textSize_ = 0;
  LONGLONG locationSize_ = 0;
  std::vector<CComPtr<IHVWord>> words_;
  std::vector<HVRectStruct> records_;  // the word locations
  std::optional<std::wstring> text_;
  bool loaded_ = false;
  bool dirty_ = false;
  bool locationsRead_ = false;  // the stored locations were asked for
  bool recordsSet_ = false;     // the caller set the locations (words appended or deleted)
  CComBSTR textFilePath_;
};

// What the two text streams share: the text object and its page id.
class TextStreamPart {
 protected:
  void TakeText(IHVObjectImpl& stream, IHVHasEntryLock& lockMixin, CHVText& text);
  HRESULT TextOf(IHVObjectImpl& stream, bool identified, IDispatch** pVal);
  HRESULT DocumentOf(IDispatch** pVal);

  CComPtr<IHVText> text_;
  CComBSTR pageId_;
};

class CHVTextReadStream : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CHVTextReadStream, &CLSID_HVTextReadStream>,
                          public ReadStreamDispatch<IHVTextReadStream>,
                          public TextStreamPart,
                          public ISupportErrorInfoImpl<&IID_IHVTextReadStream, &IID_IHVReadStream,
                                                       &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEXTREADSTREAM)

  BEGIN_COM_MAP(CHVTextReadStream)
    COM_INTERFACE_ENTRY(IHVTextReadStream)
    COM_INTERFACE_ENTRY(IHVReadStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTextReadStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTextReadStream();
  ~CHVTextReadStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVText& text);

  bool IsIdentified() override { return lockObject() != nullptr && IsLockHeld(); }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVTextReadStream; }

  HRESULT get_Text(IDispatch** pVal) override { return TextOf(*this, IsIdentified(), pVal); }
  HRESULT get_Document(IDispatch** pVal) override { return DocumentOf(pVal); }

 protected:
  void StreamOpen() override;
  void StreamRead(uint8_t* buffer, DWORD& count) override { SessionStreamRead(buffer, count); }
  void StreamClose() override { SessionStreamClose(); }
  void WriteExportHeader(HANDLE file) override;
};

class CHVTextWriteStream : public CComObjectRootEx<CComMultiThreadModel>,
                           public CComCoClass<CHVTextWriteStream, &CLSID_HVTextWriteStream>,
                           public WriteStreamDispatch<IHVTextWriteStream>,
                           public TextStreamPart,
                           public ISupportErrorInfoImpl<&IID_IHVTextWriteStream, &IID_IHVWriteStream,
                                                        &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVTEXTWRITESTREAM)

  BEGIN_COM_MAP(CHVTextWriteStream)
    COM_INTERFACE_ENTRY(IHVTextWriteStream)
    COM_INTERFACE_ENTRY(IHVWriteStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVTextWriteStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  CHVTextWriteStream();
  ~CHVTextWriteStream() override;

  static CComPtr<IDispatch> CreateForDispatch(CHVText& text);

  bool IsIdentified() override { return lockObject() != nullptr && IsLockHeld(); }
  void CheckWritable() override {}
  GUID GetInterfaceId() override { return IID_IHVTextWriteStream; }

  HRESULT get_Text(IDispatch** pVal) override { return TextOf(*this, IsIdentified(), pVal); }
  HRESULT get_Document(IDispatch** pVal) override { return DocumentOf(pVal); }

 protected:
  void StreamOpen(LONGLONG size) override;
  void StreamWrite(const uint8_t* bytes, DWORD count) override;
  void StreamClose() override;

 private:
  // Converts `count` bytes (flush: the end of the input) into the spool.
  void Convert(const char* bytes, size_t count, bool flush);

  CHVText* maker_ = nullptr;
  LONGLONG declared_ = 0;
  UConverter* converter_ = nullptr;
  std::unique_ptr<UChar[]> buffer_;
  std::shared_ptr<LazySpoolBuf> spool_;
};

class CHVWordStream : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CHVWordStream, &CLSID_HVWordStream>,
                      public IDispatchImpl<IHVWordStream>,
                      public IHVObjectImpl,
                      public ISupportErrorInfoImpl<&IID_IHVWordStream, &IID_IHVObject> {
 public:
  DECLARE_REGISTRY_RESOURCEID(IDR_HVWORDSTREAM)

  BEGIN_COM_MAP(CHVWordStream)
    COM_INTERFACE_ENTRY(IHVWordStream)
    COM_INTERFACE_ENTRY2(IHVObject, IHVWordStream)
    COM_INTERFACE_ENTRY2(IDispatch, IHVWordStream)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
  END_COM_MAP()

  static CComPtr<IDispatch> CreateForDispatch(IHVObjectImpl& database, BSTR initialText);

  GUID GetInterfaceId() override { return IID_IHVWordStream; }
  CComPtr<IDispatch> GetSelfDispatch() override { return CComPtr<IDispatch>(static_cast<IHVWordStream*>(this)); }
  HRESULT get_Database(IDispatch** pVal) override { return IHVObjectImpl::get_Database(pVal); }
  HRESULT Update() override { return IHVObjectImpl::Update(); }

  HRESULT NextWord(BSTR* pVal) override;
  HRESULT get_HasNext(VARIANT_BOOL* pVal) override;
  HRESULT ResetText(BSTR NewText) override;

 private:
  WordCursor cursor_;
};

}  // namespace repoclient::content
