// ITypeInfo, ITypeLib and IRecordInfo over the generated tables, and the
// registration of a type library in a private registry.
#include <string>

#include "calc.h"
#include "gtest/gtest.h"
#include "hvregtext.h"
#include "hvtesting/scoped_registry.h"
#include "oleauto.h"

namespace hv::test {
namespace {

using hv::idl::Described;

// Takes over the BSTR: the characters are copied first, then the string is freed, so a test can
// compare and release a returned string in one expression. The argument must not be used
// afterwards.
std::wstring Text(BSTR b) {
  std::wstring s(hv::BstrView(b));
  SysFreeString(b);
  return s;
}

TEST(TypeInfo, DescribesTheDualInterfaceInItsDispatchView) {
  ITypeInfo* ti = hv::idl::TypeInfoOf(Described<ICalc>::desc);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, IID_ICalc);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cFuncs, Described<ICalc>::desc.member_count);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  EXPECT_EQ(attr->wMajorVerNum, 2);
  EXPECT_EQ(attr->wMinorVerNum, 1);
  ti->ReleaseTypeAttr(attr);

  FUNCDESC* fd = nullptr;
  // GetFuncDesc takes a zero-based index, while GetNames and GetDocumentation below take a member
  // id: Add is index 0 but id 1.
  ASSERT_EQ(ti->GetFuncDesc(0, &fd), S_OK);  // Add(a, b) -> long
  EXPECT_EQ(fd->memid, 1);
  EXPECT_EQ(fd->invkind, INVOKE_FUNC);
  EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
  EXPECT_EQ(fd->cParams, 2);
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_I4);
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN);
  // The dual interface's own methods follow the three of IUnknown and the four of IDispatch, so
  // Add sits in slot 7, which is byte offset 56 with 8-byte pointers.
  EXPECT_EQ(fd->oVft, static_cast<SHORT>(7 * sizeof(void*)));
  ti->ReleaseFuncDesc(fd);
  ASSERT_EQ(ti->GetFuncDesc(4, &fd), S_OK);  // Format: optional and default parameters
  EXPECT_EQ(fd->cParams, 4);
  EXPECT_EQ(fd->cParamsOpt, 1);
  // This reference points into fd, so it is valid only until ReleaseFuncDesc. The exact flag
  // comparison also shows that a parameter with a default does not carry PARAMFLAG_FOPT.
  const PARAMDESC& precision = fd->lprgelemdescParam[2].paramdesc;
  EXPECT_EQ(precision.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FHASDEFAULT);
  ASSERT_NE(precision.pparamdescex, nullptr);
  EXPECT_EQ(precision.pparamdescex->varDefaultValue.llVal, 2);
  ti->ReleaseFuncDesc(fd);
  EXPECT_EQ(ti->GetFuncDesc(1000, &fd), TYPE_E_ELEMENTNOTFOUND);

  BSTR names[4] = {};
  UINT count = 0;
  // The function's own name comes first, then its parameters. Format has four parameters, so five
  // names compete for four places and the last one is cut off.
  ASSERT_EQ(ti->GetNames(4, names, 4, &count), S_OK);
  ASSERT_EQ(count, 4u);  // Format, text, width, precision (at most four)
  EXPECT_EQ(Text(names[0]), L"Format");
  EXPECT_EQ(Text(names[1]), L"text");
  // Called only to free the string; the names at 2 and 3 are not compared.
  Text(names[2]);
  Text(names[3]);

  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(ti->GetDocumentation(1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), L"Add");
  EXPECT_EQ(Text(doc), L"Adds two numbers");
  // MEMBERID_NIL asks for the name and description of the type itself instead of one of its
  // members.
  ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(Text(name), L"ICalc");
  EXPECT_EQ(Text(doc), L"A calculator");
}

TEST(TypeInfo, InvokesThroughTheTypeInfoAndReachesItsLibrary) {
  Calc* calc = new Calc;
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(calc->GetTypeInfo(0, 0, &ti), S_OK);
  VARIANT args[2];
  args[0].vt = args[1].vt = VT_I4;
  // DISPPARAMS holds positional arguments last to first, so args[0] is b = 1 and args[1] is a = 2.
  args[0].lVal = 1;
  args[1].lVal = 2;
  DISPPARAMS dp{args, nullptr, 2, 0};
  VARIANT result;
  // ITypeInfo::Invoke receives the instance as an untyped pointer, so the cast has to pick the
  // ICalc part of the object here; no conversion can happen later.
  ASSERT_EQ(ti->Invoke(static_cast<ICalc*>(calc), 1, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.lVal, 3);
  ITypeLib* lib = nullptr;
  // Starts at a value other than the expected 0, so the check below proves that the call wrote the
  // index.
  UINT index = 99;
  ASSERT_EQ(ti->GetContainingTypeLib(&lib, &index), S_OK);
  EXPECT_EQ(index, 0u);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_EQ(la->guid, LIBID_CalcLib);
  lib->ReleaseTLibAttr(la);
  ITypeInfo* by_guid = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_Calc, &by_guid), S_OK);
  TYPEATTR* attr = nullptr;
  by_guid->GetTypeAttr(&attr);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
  by_guid->ReleaseTypeAttr(attr);
  HREFTYPE ref = 0;
  // From a coclass to its interface takes two steps: the implemented type's index gives an
  // HREFTYPE, which GetRefTypeInfo then resolves on the same type info.
  ASSERT_EQ(by_guid->GetRefTypeOfImplType(0, &ref), S_OK);
  INT flags = 0;
  by_guid->GetImplTypeFlags(0, &flags);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  ITypeInfo* itf = nullptr;
  ASSERT_EQ(by_guid->GetRefTypeInfo(ref, &itf), S_OK);
  // Pointer equality, not just equal content: the library and the object hand out the same
  // ITypeInfo for ICalc.
  EXPECT_EQ(itf, ti);
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IUnknown, &itf), TYPE_E_ELEMENTNOTFOUND);
  calc->Release();
}

TEST(TypeInfo, RecordsAndEnums) {
  IRecordInfo* info = hv::idl::RecordInfoOf(Described<Rect>::desc);
  ULONG size = 0;
  info->GetSize(&size);
  EXPECT_EQ(size, sizeof(Rect));
  Rect* a = static_cast<Rect*>(info->RecordCreate());
  a->Right = 9;
  a->Label = SysAllocString(L"label");
  void* b = nullptr;
  ASSERT_EQ(info->RecordCreateCopy(a, &b), S_OK);
  // The copy must own a BSTR of its own, with equal text at a different address, because both
  // records are destroyed separately below.
  EXPECT_NE(static_cast<Rect*>(b)->Label, a->Label);
  EXPECT_STREQ(static_cast<Rect*>(b)->Label, L"label");
  VARIANT field;
  // The field is declared as Right, so the lower-case name also checks that lookup ignores case.
  ASSERT_EQ(info->GetField(b, L"right", &field), S_OK);
  EXPECT_EQ(field.vt, VT_I4);
  EXPECT_EQ(field.lVal, 9);
  VARIANT text;
  text.vt = VT_I4;
  text.lVal = 77;
  // The field is a BSTR and the value a VT_I4, so PutField has to convert: 77 is stored as the
  // text "77" in place of "label".
  ASSERT_EQ(info->PutField(INVOKE_PROPERTYPUT, b, L"Label", &text), S_OK);
  EXPECT_STREQ(static_cast<Rect*>(b)->Label, L"77");
  EXPECT_EQ(info->GetField(b, L"Nope", &field), TYPE_E_ELEMENTNOTFOUND);
  info->RecordDestroy(a);
  info->RecordDestroy(b);

  ITypeInfo* ti = nullptr;
  ASSERT_EQ(info->GetTypeInfo(&ti), S_OK);
  IRecordInfo* again = nullptr;
  ASSERT_EQ(GetRecordInfoFromTypeInfo(ti, &again), S_OK);
  EXPECT_EQ(again, info);
  VARDESC* vd = nullptr;
  // Variables are indexed from zero in this call, so 4 is the fifth field of Rect; oInst is its
  // byte offset inside the record.
  ASSERT_EQ(ti->GetVarDesc(4, &vd), S_OK);
  EXPECT_EQ(vd->oInst, offsetof(Rect, Label));
  EXPECT_EQ(vd->elemdescVar.tdesc.vt, VT_BSTR);
  ti->ReleaseVarDesc(vd);

  ITypeInfo* colours = hv::idl::TypeInfoOf(Described<Colour>::desc);
  ASSERT_EQ(colours->GetVarDesc(2, &vd), S_OK);
  // Enum members are constants without a place in an instance, so their value is read through
  // lpvarValue rather than oInst.
  EXPECT_EQ(vd->varkind, VAR_CONST);
  EXPECT_EQ(vd->lpvarValue->lVal, BLUE);
  colours->ReleaseVarDesc(vd);
}

TEST(TypeLibRegistration, RegistersFindsAndUnregisters) {
  // Has to be in place before the first registration call, as everything below reads and writes
  // HKEY_CLASSES_ROOT.
  hv::test::ScopedRegistry registry;
  ITypeLib* lib = hv::idl::TypeLibOf(hv::idl::lib::CalcLib);
  ASSERT_EQ(RegisterTypeLib(lib, L"/opt/calc/libcalc.so", nullptr), S_OK);
  std::wstring libid = L"TypeLib\\{3f0f5a30-1c2b-4b6e-9d41-5a7c0e9b20ff}";
  std::wstring text;
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, libid + L"\\2.1", nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"Calculator Type Library");
  // Below the version key come the locale (0 for neutral) and the platform; the value there is the
  // path given to RegisterTypeLib.
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, libid + L"\\2.1\\0\\linux64", nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"/opt/calc/libcalc.so");
  std::wstring itf = L"Interface\\{3f0f5a30-1c2b-4b6e-9d41-5a7c0e9b2010}";
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, itf + L"\\TypeLib", nullptr, &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"{3f0f5a30-1c2b-4b6e-9d41-5a7c0e9b20ff}");
  ASSERT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, itf + L"\\TypeLib", L"Version", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"2.1");

  ITypeLib* found = nullptr;
  // The major version must match exactly, while the registered minor may be higher than the one
  // requested: 2.0 finds the registered 2.1, but 2.2 and 3.0 find nothing.
  ASSERT_EQ(LoadRegTypeLib(LIBID_CalcLib, 2, 0, 0, &found), S_OK);
  EXPECT_EQ(found, lib);
  EXPECT_EQ(LoadRegTypeLib(LIBID_CalcLib, 2, 2, 0, &found), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(LoadRegTypeLib(LIBID_CalcLib, 3, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
  IRecordInfo* info = nullptr;
  // This lookup starts from GUIDs and goes through the registered library, so it must run before
  // the library is unregistered.
  ASSERT_EQ(GetRecordInfoFromGuids(LIBID_CalcLib, 2, 1, 0, *Described<Rect>::desc.guid, &info), S_OK);
  EXPECT_EQ(info, hv::idl::RecordInfoOf(Described<Rect>::desc));

  // SYS_WIN64 addresses the entry that was written under linux64. As 2.1 is the only version
  // registered, removing it also clears the library's parent key and the interface key, and a
  // second attempt fails.
  ASSERT_EQ(UnRegisterTypeLib(LIBID_CalcLib, 2, 1, 0, SYS_WIN64), S_OK);
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, libid + L"\\2.1", nullptr, &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, libid, nullptr, &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(hv::RegReadText(HKEY_CLASSES_ROOT, itf, nullptr, &text), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(UnRegisterTypeLib(LIBID_CalcLib, 2, 1, 0, SYS_WIN64), TYPE_E_REGISTRYACCESS);
}

}  // namespace
}  // namespace hv::test
