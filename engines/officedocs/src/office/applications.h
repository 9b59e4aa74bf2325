// The automation objects of the office stand-ins, as the text extractor
// drives them: Word's Documents, Document and Range (pages as LibreOffice
// lays them out), PowerPoint's Presentations, Slides and Shapes, Excel's
// Workbooks, Worksheets and Ranges (Value, Cells, Columns, Item and Count
// also by their dispatch ids), and WordPerfect's PerfectScript commands
// (open, save as text, close).  Files are read with LibreOffice with its
// macros off, whatever AutomationSecurity says.
//
// Thread safety: the server's single-threaded apartment.
#pragma once

#include <memory>
#include <string>

#include "atlbase.h"
#include "atlcom.h"
#include "dispatch_object.h"

namespace officedocs {

// The folder of the process's LibreOffice profile.
const std::string& ProfileFolder();

inline constexpr CLSID CLSID_WordApplication = hv::GuidLiteral("e1c3a7d2-5b40-4f6e-9d21-7a8b9c0d1e21");
inline constexpr CLSID CLSID_PowerPointApplication = hv::GuidLiteral("e1c3a7d2-5b40-4f6e-9d21-7a8b9c0d1e22");
inline constexpr CLSID CLSID_ExcelApplication = hv::GuidLiteral("e1c3a7d2-5b40-4f6e-9d21-7a8b9c0d1e23");
inline constexpr CLSID CLSID_PerfectScript = hv::GuidLiteral("e1c3a7d2-5b40-4f6e-9d21-7a8b9c0d1e24");

// The applications' own interface ids, answered with the object's IDispatch.
inline constexpr IID kWordApplicationIid = hv::GuidLiteral("00020970-0000-0000-c000-000000000046");
inline constexpr IID kPowerPointApplicationIid = hv::GuidLiteral("91493442-5a91-11cf-8700-00aa0060263b");
inline constexpr IID kExcelApplicationIid = hv::GuidLiteral("000208d5-0000-0000-c000-000000000046");
inline constexpr IID kPerfectScriptIid = hv::GuidLiteral("c0e20006-0004-1000-0001-c0e1c0e1c0e1");

template <class T, const CLSID* clsid, const IID* appIid>
class ApplicationClass : public CComObjectRootEx<CComSingleThreadModel>,
                         public CComCoClass<T, clsid>,
                         public NamedDispatch<T> {
 public:
  DECLARE_NO_REGISTRY()
  BEGIN_COM_MAP(T)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(*appIid, IDispatch)
  END_COM_MAP()

 protected:
  LONG automationSecurity_ = 1;
};

class CWordApplication
    : public ApplicationClass<CWordApplication, &CLSID_WordApplication, &kWordApplicationIid> {
 public:
  static const std::vector<MemberName>& Members();
  HRESULT Member(DISPID id, WORD kind, const Args& args, VARIANT* out);
};

class CPowerPointApplication
    : public ApplicationClass<CPowerPointApplication, &CLSID_PowerPointApplication, &kPowerPointApplicationIid> {
 public:
  static const std::vector<MemberName>& Members();
  HRESULT Member(DISPID id, WORD kind, const Args& args, VARIANT* out);
};

class CExcelApplication
    : public ApplicationClass<CExcelApplication, &CLSID_ExcelApplication, &kExcelApplicationIid> {
 public:
  static const std::vector<MemberName>& Members();
  HRESULT Member(DISPID id, WORD kind, const Args& args, VARIANT* out);
};

class CPerfectScript : public ApplicationClass<CPerfectScript, &CLSID_PerfectScript, &kPerfectScriptIid> {
 public:
  static const std::vector<MemberName>& Members();
  HRESULT Member(DISPID id, WORD kind, const Args& args, VARIANT* out);

 private:
  std::wstring open_;
};

}  // namespace officedocs
