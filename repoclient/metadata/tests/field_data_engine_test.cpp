// Field values against the local engine: a template with a field of every
// type assigned to a document, each field written and read back through a
// new object, a multi-valued field appended to, a value the field's
// definition refuses reported per field, a value removed and the template
// taken off again.
#include <gtest/gtest.h>

#include "entries/document.h"
#include "metadata/template.h"
#include "metadata/template_field.h"
#include "tag_engine_support.h"

namespace repoclient::testing {
namespace {

class FieldDataAgainstEngine : public EngineFixture {
 protected:
  // Multiplicity and pattern are set on the blank object, so that Create sends them with the rest
  // of the definition. A list field gets no choices here, and the value Bill given to Kind below
  // is still accepted.
  CComQIPtr<IHVTemplateField> NewField(const wchar_t* name, Field_Type type, bool multi = false,
                                       const wchar_t* pattern = nullptr) {
    CComPtr<IHVTemplateField> field;
    EXPECT_EQ(S_OK, CHVTemplateField::CreateInstance(&field));
    if (multi) {
      EXPECT_EQ(S_OK, field->put_MultiValued(VARIANT_TRUE));
    }
    if (pattern) {
      EXPECT_EQ(S_OK, field->put_Regex(CComBSTR(pattern)));
    }
    EXPECT_EQ(S_OK, field->Create(repository, CComBSTR(name), type, VARIANT_FALSE)) << name;
    return CComQIPtr<IHVTemplateField>(field);
  }
  // Loads the document by its path again and takes the field data from that new object, so that
  // changes pending in the object that did the writing, or refused there, cannot pass for stored
  // values.
  CComQIPtr<IHVFieldData> ValuesOf(const wchar_t* path) {
    CComQIPtr<IHVDocument> doc(LoadEntryByPath(*CHVDatabase::FromDispatch(repository), path).p);
    CComPtr<IDispatch> data;
    EXPECT_EQ(S_OK, doc->get_FieldData(&data));
    return CComQIPtr<IHVFieldData>(data);
  }
  static CComVariant Date(DATE d) {
    CComVariant v;
    v.vt = VT_DATE;
    v.date = d;
    return v;
  }

};

TEST_F(FieldDataAgainstEngine, EveryTypeWrittenAndReadBack) {
  // value is what the caller puts and held is the type that comes back: the text 1234.5 returns as
  // VT_DECIMAL, the double 4000000000 as VT_UI4. In a date the whole part counts days, so 36557 is
  // 1 February 2000, and the fraction is the time: 49500 / 86400 is 13:45 and 0.25 is 06:00.
  struct Case {
    const wchar_t* name;
    Field_Type type;
    CComVariant value;
    VARTYPE held;
    const wchar_t* text;  // FieldAsString of the read value; null: not compared
  } cases[] = {
      {L"Title", FIELD_TYPE_STRING, CComVariant(L"Line one\nline two"), VT_BSTR, L"Line one\nline two"},
      {L"Kind", FIELD_TYPE_LIST, CComVariant(L"Bill"), VT_BSTR, L"Bill"},
      {L"Amount", FIELD_TYPE_NUMBER, CComVariant(L"1234.5"), VT_DECIMAL, nullptr},
      {L"Pieces", FIELD_TYPE_LONG, CComVariant(4000000000.0), VT_UI4, L"4000000000"},
      {L"Copies", FIELD_TYPE_SHORT, CComVariant(12), VT_UI2, L"12"},
      {L"Due", FIELD_TYPE_DATE, Date(36557.0), VT_DATE, nullptr},
      {L"Sent", FIELD_TYPE_DATETIME, Date(36557.0 + 49500.0 / 86400.0), VT_DATE, nullptr},
      {L"At", FIELD_TYPE_TIME, Date(0.25), VT_DATE, nullptr},
  };
  CComPtr<IHVTemplate> invoice;
  ASSERT_EQ(S_OK, CHVTemplate::CreateInstance(&invoice));
  LONG position = 1;
  for (const Case& c : cases) ASSERT_EQ(S_OK, invoice->AddTemplateField(position++, NewField(c.name, c.type)));
  ASSERT_EQ(S_OK, invoice->Create(repository, CComBSTR(L"Invoice"), VARIANT_FALSE));
  // Not added to the template, which is what makes it a supplemental field of the document further
  // down.
  CComQIPtr<IHVTemplateField> blob = NewField(L"Scan", FIELD_TYPE_BLOB);

  CComPtr<IHVDocument> doc;
  ASSERT_EQ(S_OK, CHVDocument::CreateInstance(&doc));
  ASSERT_EQ(S_OK, doc->Create(CComBSTR(L"Bill 1"), root, nullptr, VARIANT_FALSE));
  CComPtr<IDispatch> written;
  ASSERT_EQ(S_OK, doc->get_FieldData(&written));
  CComQIPtr<IHVFieldData> data(written);
  ASSERT_EQ(S_OK, data->put_Template(invoice));
  for (const Case& c : cases) ASSERT_EQ(S_OK, data->put_Field(CComBSTR(c.name), c.value)) << c.name;
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
  for (LONG i = 0; i < 3; ++i) {
    BYTE b = static_cast<BYTE>(0xF0 + i);
    SafeArrayPutElement(bytes, &i, &b);
  }
  CComVariant binary;
  binary.vt = VT_ARRAY | VT_UI1;
  binary.parray = bytes;
  // The blob is addressed by its field object, the other values by name. binary owns the array
  // made above and frees it. The template, the eight values and the blob are gathered first, and
  // the single Update stores them together.
  ASSERT_EQ(S_OK, data->put_FieldByObject(blob, binary));
  ASSERT_EQ(S_OK, data->Update());

  CComQIPtr<IHVFieldData> read = ValuesOf(L"\\Bill 1");
  LONG count = 0;
  ASSERT_EQ(S_OK, read->get_FieldCount(&count));
  EXPECT_EQ(9, count);
  CComPtr<IDispatch> templ;
  ASSERT_EQ(S_OK, read->get_Template(&templ));
  ASSERT_TRUE(templ);
  CComBSTR templateName;
  ASSERT_EQ(S_OK, CComQIPtr<IHVTemplate>(templ)->get_Name(&templateName));
  EXPECT_STREQ(L"Invoice", templateName.m_str);
  for (const Case& c : cases) {
    CComVariant value;
    ASSERT_EQ(S_OK, read->get_Field(CComBSTR(c.name), &value)) << c.name;
    // Fatal on a mismatch, because expected is converted to this type next and VarCmp is meant to
    // compare two values of one type: the text 1234.5 is turned into a decimal before it is
    // compared.
    ASSERT_EQ(c.held, value.vt) << c.name;
    CComVariant expected = c.value;
    ASSERT_EQ(S_OK, expected.ChangeType(c.held));
    EXPECT_EQ(VARCMP_EQ, VarCmp(&value, &expected, LOCALE_USER_DEFAULT, 0)) << c.name;
    if (c.text) {
      CComBSTR text;
      ASSERT_EQ(S_OK, read->get_FieldAsString(CComBSTR(c.name), &text));
      EXPECT_STREQ(c.text, text.m_str) << c.name;
    }
  }
  CComVariant scan;
  ASSERT_EQ(S_OK, read->get_Field(CComBSTR(L"Scan"), &scan));
  ASSERT_EQ(VT_ARRAY | VT_UI1, scan.vt);
  // Starts at -1, which no successful call leaves for a filled array. The upper bound is
  // inclusive, so three bytes indexed from 0 give 2.
  LONG upper = -1;
  SafeArrayGetUBound(scan.parray, 1, &upper);
  EXPECT_EQ(2, upper);
  VARIANT_BOOL supplemental = VARIANT_FALSE;
  ASSERT_EQ(S_OK, read->get_IsSupplementalField(CComBSTR(L"Scan"), &supplemental));
  EXPECT_EQ(VARIANT_TRUE, supplemental);

  // Removing a value and the template.
  ASSERT_EQ(S_OK, read->RemoveField(CComBSTR(L"Title")));
  ASSERT_EQ(S_OK, read->put_Template(nullptr));
  ASSERT_EQ(S_OK, read->Update());
  CComQIPtr<IHVFieldData> after = ValuesOf(L"\\Bill 1");
  CComVariant title;
  ASSERT_EQ(S_OK, after->get_Field(CComBSTR(L"Title"), &title));
  EXPECT_EQ(VT_EMPTY, title.vt);
  CComPtr<IDispatch> none;
  ASSERT_EQ(S_OK, after->get_Template(&none));
  EXPECT_FALSE(none);
  CComVariant amount;
  ASSERT_EQ(S_OK, after->get_Field(CComBSTR(L"Amount"), &amount));
  EXPECT_EQ(VT_DECIMAL, amount.vt);
}

TEST_F(FieldDataAgainstEngine, MultipleValuesAndRefusedValues) {
  NewField(L"Keys", FIELD_TYPE_STRING, true);
  NewField(L"Code", FIELD_TYPE_STRING, false, L"[A-Z]+");
  CComPtr<IHVDocument> doc;
  ASSERT_EQ(S_OK, CHVDocument::CreateInstance(&doc));
  ASSERT_EQ(S_OK, doc->Create(CComBSTR(L"Memo"), root, nullptr, VARIANT_FALSE));
  CComPtr<IDispatch> written;
  ASSERT_EQ(S_OK, doc->get_FieldData(&written));
  CComQIPtr<IHVFieldData> data(written);
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Keys"), VariantArray({L"red", L"green"})));
  // Appending works on values that are not stored yet: red and green from the put above plus blue
  // make three, which go out with one Update and come back in that order.
  ASSERT_EQ(S_OK, data->AppendValue(CComBSTR(L"Keys"), CComVariant(L"blue")));
  ASSERT_EQ(S_OK, data->put_Field(CComBSTR(L"Code"), CComVariant(L"AB")));
  ASSERT_EQ(S_OK, data->Update());

  CComQIPtr<IHVFieldData> read = ValuesOf(L"\\Memo");
  CComVariant keys;
  ASSERT_EQ(S_OK, read->get_Field(CComBSTR(L"Keys"), &keys));
  ASSERT_EQ(VT_ARRAY | VT_VARIANT, keys.vt);
  LONG upper = -1;
  SafeArrayGetUBound(keys.parray, 1, &upper);
  EXPECT_EQ(2, upper);
  LONG last = 2;
  CComVariant third;
  SafeArrayGetElement(keys.parray, &last, &third);
  EXPECT_STREQ(L"blue", third.bstrVal);

  // The server refuses a code its pattern does not match; nothing of the
  // update is kept.
  ASSERT_EQ(S_OK, read->put_Field(CComBSTR(L"Code"), CComVariant(L"ab1")));
  ASSERT_EQ(S_OK, read->AppendValue(CComBSTR(L"Keys"), CComVariant(L"black")));
  EXPECT_EQ(static_cast<HRESULT>(0xC004233C), read->Update());
  CComPtr<IDispatch> bad;
  ASSERT_EQ(S_OK, read->get_BadFieldValues(&bad));
  LONG count = 0;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(bad)->get_Count(&count));
  ASSERT_EQ(1, count);
  CComVariant item;
  ASSERT_EQ(S_OK, CComQIPtr<IHVCollection>(bad)->get_Item(1, &item));
  CComBSTR name;
  ASSERT_EQ(S_OK, CComQIPtr<IHVErrorObject>(item.pdispVal)->get_ObjectName(&name));
  EXPECT_STREQ(L"Code", name.m_str);
  CComBSTR code;
  ASSERT_EQ(S_OK, ValuesOf(L"\\Memo")->get_FieldAsString(CComBSTR(L"Code"), &code));
  EXPECT_STREQ(L"AB", code.m_str);

  // A field the repository does not have cannot be set.
  CComPtr<IDispatch> fresh;
  ASSERT_EQ(S_OK, doc->get_FieldData(&fresh));
  // An unknown name fails at once in put_Field and not at Update, because the field has to be
  // found before a value can be held for it.
  EXPECT_EQ(static_cast<HRESULT>(0xC0042338),
            CComQIPtr<IHVFieldData>(fresh)->put_Field(CComBSTR(L"Nowhere"), CComVariant(L"x")));
}

}  // namespace
}  // namespace repoclient::testing
