// Invoke and GetIDsOfNames over the generated tables, driven as automation
// clients drive them: arguments last-first, named arguments, coercion,
// optional and default values, out and retval values, errors.
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "calc.h"
#include "gtest/gtest.h"
#include "oleauto.h"

namespace hv::test {
namespace {

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
VARIANT Str(const wchar_t* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = SysAllocString(s);
  return x;
}
VARIANT Missing() {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_ERROR;
  x.scode = DISP_E_PARAMNOTFOUND;
  return x;
}
VARIANT ByRef(VARTYPE vt, void* p) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BYREF | vt;
  x.byref = p;
  return x;
}

// Arguments as a caller writes them (first to last), named ones as
// (dispid, value); kept in the reversed layout of DISPPARAMS.
class Args {
 public:
  Args(std::initializer_list<VARIANT> positional, std::vector<std::pair<DISPID, VARIANT>> named = {}) {
    for (auto& [id, v] : named) {
      rg_.push_back(v);
      ids_.push_back(id);
    }
    std::vector<VARIANT> pos(positional);
    for (auto it = pos.rbegin(); it != pos.rend(); ++it) rg_.push_back(*it);
    dp_ = {rg_.empty() ? nullptr : rg_.data(), ids_.empty() ? nullptr : ids_.data(), static_cast<UINT>(rg_.size()),
           static_cast<UINT>(ids_.size())};
  }
  ~Args() {
    for (VARIANT& v : rg_) VariantClear(&v);
  }
  DISPPARAMS* get() { return &dp_; }
  // The caller's argument i (0 = first positional).
  VARIANT& positional(size_t i) { return rg_[rg_.size() - 1 - i]; }

 private:
  std::vector<VARIANT> rg_;
  std::vector<DISPID> ids_;
  DISPPARAMS dp_{};
};

// Every case every way (Road): through the library's Invoke, as
// IDispatchImpl::Invoke answers (the member's direct call), and by the
// binding rules alone, which the direct calls must answer alike.
class Dispatch : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    calc_ = new Calc;
    calc_->road = GetParam();
  }
  void TearDown() override {
    VariantClear(&result_);
    calc_->Release();
    EXPECT_EQ(Calc::live.load(), 0);
  }

  DISPID Id(const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(calc_->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << "name";
    return id;
  }
  HRESULT Call(DISPID id, WORD flags, Args& args, UINT* argerr = nullptr, EXCEPINFO* ei = nullptr) {
    VariantClear(&result_);
    return calc_->Invoke(id, IID_NULL, 0x409, flags, args.get(), &result_, ei, argerr);
  }
  HRESULT Method(const wchar_t* name, Args& args, UINT* argerr = nullptr) {
    return Call(Id(name), DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, argerr);
  }
  std::wstring ResultText() {
    EXPECT_EQ(result_.vt, VT_BSTR);
    return result_.vt == VT_BSTR ? std::wstring(hv::BstrView(result_.bstrVal)) : L"";
  }

  Calc* calc_ = nullptr;
  VARIANT result_{};
};

TEST_P(Dispatch, NamesResolveWithoutRegardToCaseWithTheirParameters) {
  OLECHAR m[] = L"fORMAT", p1[] = L"PRECISION", p2[] = L"text", bad[] = L"nope";
  LPOLESTR names[] = {m, p1, p2, bad};
  DISPID ids[4];
  EXPECT_EQ(calc_->GetIDsOfNames(IID_NULL, names, 4, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 4);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], DISPID_UNKNOWN);
  LPOLESTR unknown[] = {bad};
  EXPECT_EQ(calc_->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  OLECHAR wide[] = L"N\u00e4me";
  LPOLESTR nonascii[] = {wide};
  EXPECT_EQ(calc_->GetIDsOfNames(IID_NULL, nonascii, 1, 0, ids), DISP_E_UNKNOWNNAME);
  // Get and put of one property answer one dispid.
  EXPECT_EQ(Id(L"name"), 2);
}

TEST_P(Dispatch, PositionalArgumentsComeLastFirstAndAreConverted) {
  Args exact({I4(2), I4(40)});
  ASSERT_EQ(Method(L"Add", exact), S_OK);
  EXPECT_EQ(result_.vt, VT_I4);
  EXPECT_EQ(result_.lVal, 42);
  // Strings, doubles and by-reference values convert to long.
  LONG ten = 10;
  Args mixed({Str(L"5"), ByRef(VT_I4, &ten)});
  ASSERT_EQ(Method(L"Add", mixed), S_OK);
  EXPECT_EQ(result_.lVal, 15);
  Args fractional({R8(2.0), R8(1.0)});
  ASSERT_EQ(Method(L"Add", fractional), S_OK);
  EXPECT_EQ(result_.lVal, 3);
  // Each argument in its place and of its own type, exact or converted.
  struct Case {
    VARIANT a, b;
  };
  for (Case c : {Case{I4(10), R8(2.5)}, Case{R8(10), I4(2)}, Case{Str(L"10"), Str(L"2")}}) {
    Args args({c.a, c.b});
    ASSERT_EQ(Method(L"Minus", args), S_OK);
    EXPECT_EQ(result_.vt, VT_R8);
    EXPECT_DOUBLE_EQ(result_.dblVal, c.b.vt == VT_R8 ? 7.5 : 8.0);
  }
}

TEST_P(Dispatch, ConversionFailuresNameTheArgument) {
  struct Case {
    VARIANT second;
    HRESULT expected;
  };
  for (Case c : {Case{Str(L"abc"), DISP_E_TYPEMISMATCH}, Case{R8(1e20), DISP_E_OVERFLOW}}) {
    Args args({I4(1), c.second});
    UINT argerr = 99;
    EXPECT_EQ(Method(L"Add", args, &argerr), c.expected);
    EXPECT_EQ(argerr, 0u);  // rgvarg[0] is the last argument
  }
  EXPECT_EQ(calc_->calls, 0);
}

TEST_P(Dispatch, ArgumentCountsAreChecked) {
  Args too_many({I4(1), I4(2), I4(3)});
  EXPECT_EQ(Method(L"Add", too_many), DISP_E_BADPARAMCOUNT);
  Args too_few({I4(1)});
  EXPECT_EQ(Method(L"Add", too_few), DISP_E_BADPARAMCOUNT);
  // A required parameter left out while naming another.
  Args named({}, {{2, I4(3)}});
  EXPECT_EQ(Method(L"Format", named), DISP_E_PARAMNOTOPTIONAL);
  Args explicit_missing({Missing(), I4(1)});
  UINT argerr = 99;
  EXPECT_EQ(Method(L"Add", explicit_missing, &argerr), DISP_E_PARAMNOTOPTIONAL);
  EXPECT_EQ(argerr, 1u);
  EXPECT_EQ(calc_->calls, 0);
}

TEST_P(Dispatch, OptionalAndDefaultArguments) {
  Args only_text({Str(L"t")});
  ASSERT_EQ(Method(L"Format", only_text), S_OK);
  EXPECT_EQ(ResultText(), L"t/2/!");
  EXPECT_EQ(calc_->last_width, L"missing");
  // VB's explicit "missing" takes the default too.
  Args skipped({Str(L"t"), I4(8), Missing(), Str(L"?")});
  ASSERT_EQ(Method(L"Format", skipped), S_OK);
  EXPECT_EQ(ResultText(), L"t/2/?");
  EXPECT_EQ(calc_->last_width, L"8");
  // Named arguments in any order, mixed with positional ones.
  Args named({Str(L"n")}, {{3, Str(L"#")}, {2, I4(5)}});
  ASSERT_EQ(Method(L"Format", named), S_OK);
  EXPECT_EQ(ResultText(), L"n/5/#");
}

TEST_P(Dispatch, NamedArgumentsThatNameNothingAreRefused) {
  UINT argerr = 99;
  Args bad({Str(L"n")}, {{2, I4(5)}, {17, I4(1)}});
  EXPECT_EQ(Method(L"Format", bad, &argerr), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(argerr, 1u);
  Args retval({Str(L"n")}, {{4, I4(5)}});
  EXPECT_EQ(Method(L"Format", retval, &argerr), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(argerr, 0u);
  Args twice({Str(L"n")}, {{0, Str(L"m")}});
  EXPECT_EQ(Method(L"Format", twice, &argerr), DISP_E_PARAMNOTFOUND);
}

TEST_P(Dispatch, PropertiesShareADispidAcrossKinds) {
  Args put({}, {{DISPID_PROPERTYPUT, Str(L"calc")}});
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, put), S_OK);
  EXPECT_EQ(calc_->name, L"calc");
  Args get({});
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, get), S_OK);
  EXPECT_EQ(ResultText(), L"calc");
  // A put without the DISPID_PROPERTYPUT name takes its last argument.
  Args bare({Str(L"bare")});
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYPUT, bare), S_OK);
  EXPECT_EQ(calc_->name, L"bare");
  // Count has no put; Add is no property.
  Args value({}, {{DISPID_PROPERTYPUT, I4(1)}});
  EXPECT_EQ(Call(7, DISPATCH_PROPERTYPUT, value), DISP_E_MEMBERNOTFOUND);
  Args none({I4(1), I4(2)});
  EXPECT_EQ(Call(1, DISPATCH_PROPERTYGET, none), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(424242, DISPATCH_METHOD, none), DISP_E_MEMBERNOTFOUND);
}

TEST_P(Dispatch, PutRefPassesTheObjectAndGetReturnsIt) {
  Calc* peer = new Calc;
  VARIANT obj;
  VariantInit(&obj);
  obj.vt = VT_DISPATCH;
  obj.pdispVal = static_cast<ICalc*>(peer);  // the Args own this reference
  Args put({}, {{DISPID_PROPERTYPUT, obj}});
  ASSERT_EQ(Call(9, DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF, put), S_OK);
  Args get({});
  ASSERT_EQ(Call(9, DISPATCH_PROPERTYGET, get), S_OK);
  EXPECT_EQ(result_.vt, VT_DISPATCH);
  EXPECT_EQ(result_.pdispVal, static_cast<IDispatch*>(static_cast<ICalc*>(peer)));
  // An object that is no ICalc does not convert.
  class Plain : public IUnknown {
   public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      *ppv = riid == IID_IUnknown ? this : nullptr;
      return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
  } plain;
  VARIANT other;
  VariantInit(&other);
  other.vt = VT_UNKNOWN;
  other.punkVal = &plain;
  Args wrong({}, {{DISPID_PROPERTYPUT, other}});
  UINT argerr = 9;
  EXPECT_EQ(Call(9, DISPATCH_PROPERTYPUTREF, wrong, &argerr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argerr, 0u);
  wrong.get()->rgvarg[0].vt = VT_EMPTY;  // not ours to release
}

TEST_P(Dispatch, OutArgumentsByTypedReferenceOrByVariant) {
  BSTR first = SysAllocString(L"stale");  // freed by Invoke before the member writes
  VARIANT count;
  VariantInit(&count);
  Args args({Str(L"hello world"), ByRef(VT_BSTR, &first), ByRef(VT_VARIANT, &count)});
  ASSERT_EQ(Method(L"Split", args), S_OK);
  EXPECT_EQ(result_.vt, VT_BOOL);
  EXPECT_EQ(result_.boolVal, VARIANT_TRUE);
  EXPECT_STREQ(first, L"hello");
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 2);
  SysFreeString(first);
  // An out argument passed by value cannot receive anything.
  Args by_value({Str(L"x"), Str(L"y"), I4(0)});
  UINT argerr = 99;
  EXPECT_EQ(Method(L"Split", by_value, &argerr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argerr, 1u);
}

TEST_P(Dispatch, InOutArgumentsAreReadAndReplaced) {
  LONG a = 7;
  VARIANT b = Str(L"four");
  Args args({ByRef(VT_I4, &a), ByRef(VT_VARIANT, &b)});
  ASSERT_EQ(Method(L"Swap", args), S_OK);
  EXPECT_EQ(a, 4);
  ASSERT_EQ(b.vt, VT_BSTR);
  EXPECT_STREQ(b.bstrVal, L"7");
  VariantClear(&b);
  // In a VARIANT the value converts on the way in.
  VARIANT text_a = Str(L"12");
  BSTR bb = SysAllocString(L"xy");
  Args converted({ByRef(VT_VARIANT, &text_a), ByRef(VT_BSTR, &bb)});
  ASSERT_EQ(Method(L"Swap", converted), S_OK);
  EXPECT_EQ(text_a.vt, VT_I4);
  EXPECT_EQ(text_a.lVal, 2);
  EXPECT_STREQ(bb, L"12");
  SysFreeString(bb);
}

TEST_P(Dispatch, FailuresCarryTheErrorObjectIntoExcepinfo) {
  Args args({I4(static_cast<LONG>(0x80040304))});
  EXCEPINFO ei;
  ASSERT_EQ(Call(8, DISPATCH_METHOD, args, nullptr, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(static_cast<uint32_t>(ei.scode), 0x80040304u);
  EXPECT_STREQ(ei.bstrSource, L"Test.Calc");
  EXPECT_STREQ(ei.bstrDescription, L"The calculator failed on purpose.");
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);  // Invoke took it
  // Without EXCEPINFO the member's code comes back and the error object stays.
  Args again({I4(static_cast<LONG>(E_ACCESSDENIED))});
  ASSERT_EQ(Call(8, DISPATCH_METHOD, again), E_ACCESSDENIED);
  ASSERT_EQ(GetErrorInfo(0, &left), S_OK);
  BSTR description = nullptr;
  left->GetDescription(&description);
  EXPECT_STREQ(description, L"The calculator failed on purpose.");
  SysFreeString(description);
  left->Release();
}

// Arguments of exactly the declared types take a direct call, anything
// else the binding path: both must answer alike, and free a [retval] the
// member wrote when there is no result or the member failed.
TEST_P(Dispatch, DirectAndBoundCallsAnswerAlike) {
  const HRESULT failure = static_cast<HRESULT>(0x80040305);
  for (HRESULT code : {S_OK, failure}) {
    for (bool exact : {true, false}) {
      for (bool with_result : {true, false}) {
        for (bool with_excep : {true, false}) {
          SCOPED_TRACE(testing::Message() << "code " << code << " exact " << exact << " result " << with_result
                                          << " excepinfo " << with_excep);
          Args args({exact ? I4(code) : R8(code)});
          VARIANT result;
          result.vt = VT_I2;  // Invoke empties it first
          EXCEPINFO ei;
          HRESULT hr = calc_->Invoke(16, IID_NULL, 0x409, DISPATCH_METHOD, args.get(), with_result ? &result : nullptr,
                                     with_excep ? &ei : nullptr, nullptr);
          if (code == S_OK) {
            EXPECT_EQ(hr, S_OK);
            if (with_result) {
              ASSERT_EQ(result.vt, VT_BSTR);
              EXPECT_STREQ(result.bstrVal, L"code 0");
            }
          } else {
            EXPECT_EQ(hr, with_excep ? DISP_E_EXCEPTION : failure);
            if (with_result) {
              EXPECT_EQ(result.vt, VT_EMPTY);
            }
            if (with_excep) {
              EXPECT_EQ(ei.scode, failure);
              EXPECT_STREQ(ei.bstrDescription, L"Describe failed.");
              SysFreeString(ei.bstrSource);
              SysFreeString(ei.bstrDescription);
              SysFreeString(ei.bstrHelpFile);
            }
            IErrorInfo* left = nullptr;
            EXPECT_EQ(GetErrorInfo(0, &left), with_excep ? S_FALSE : S_OK);
            if (left) left->Release();
          }
          if (with_result) VariantClear(&result);
        }
      }
    }
  }
}

// Members a direct call could make still follow the binding rules when the
// caller names arguments or asks for a method or a property get.
TEST_P(Dispatch, DirectlyCallableMembersKeepTheBindingRules) {
  Args named({I4(2)}, {{1, I4(40)}});
  ASSERT_EQ(Method(L"Add", named), S_OK);
  EXPECT_EQ(result_.lVal, 42);
  Args all_named({}, {{1, I4(1)}, {0, I4(10)}});
  ASSERT_EQ(Method(L"Add", all_named), S_OK);
  EXPECT_EQ(result_.lVal, 11);
  // Count is only a property: a method-or-get call finds it.
  Args none({});
  ASSERT_EQ(Call(7, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none), S_OK);
  EXPECT_EQ(result_.vt, VT_I4);
  EXPECT_EQ(result_.lVal, 3);
  EXPECT_EQ(Call(7, DISPATCH_METHOD, none), DISP_E_MEMBERNOTFOUND);
  // Name's get is direct; a put with its plain value still binds.
  Args get_with_value({Str(L"x")});
  EXPECT_EQ(Call(2, DISPATCH_PROPERTYGET, get_with_value), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(calc_->calls, 2);
}

// Answers ISparse's members with 1 to 4 (as `Itf`, ISparse or one derived).
template <class Itf>
class SparseOf : public Answering<Itf> {
 public:
  HRESULT A(LONG* v) override { return *v = 1, S_OK; }
  HRESULT B(LONG* v) override { return *v = 2, S_OK; }
  HRESULT C(LONG* v) override { return *v = 3, S_OK; }
  HRESULT D(LONG* v) override { return *v = 4, S_OK; }
};
using Sparse = SparseOf<ISparse>;

// ISparse's answers, 10 for the property and ten times its argument for E.
class Sparser final : public SparseOf<ISparser> {
 public:
  HRESULT get_AsProperty(LONG* v) override { return *v = 10, S_OK; }
  HRESULT E(LONG v, LONG* r) override { return *r = 10 * v, S_OK; }
};

// A derived interface's calls, its base's members among them, find the
// member the flags ask for and bind what they do not take directly, by
// every road.
TEST(DispatchTable, DerivedInterfacesAnswerForTheirBasesMembers) {
  Sparser sparser;
  struct Case {
    DISPID id;
    WORD flags;
    double arg;  // 0: no argument; a fraction: passed as a double
    HRESULT hr;
    LONG value;
  };
  const Case cases[] = {
      {0x10000, DISPATCH_METHOD, 0, S_OK, 1},
      {0x10000, DISPATCH_METHOD | DISPATCH_PROPERTYGET, 0, S_OK, 1},
      {0x50000, DISPATCH_PROPERTYGET, 0, S_OK, 10},
      {0x50000, DISPATCH_METHOD | DISPATCH_PROPERTYGET, 0, S_OK, 10},
      {0x50000, DISPATCH_METHOD, 0, DISP_E_MEMBERNOTFOUND, 0},
      {0x20000, DISPATCH_METHOD, 0, S_OK, 2},
      {0x20000, DISPATCH_PROPERTYGET, 0, DISP_E_MEMBERNOTFOUND, 0},
      {0x20000, DISPATCH_METHOD, 7, DISP_E_BADPARAMCOUNT, 0},
      {-100, DISPATCH_METHOD, 0, S_OK, 4},
      {5, DISPATCH_METHOD, 3, S_OK, 30},
      {5, DISPATCH_METHOD, 3.25, S_OK, 30},
      {6, DISPATCH_METHOD, 3, DISP_E_MEMBERNOTFOUND, 0},
  };
  for (int road = 0; road < 3; ++road) {
    sparser.road = static_cast<Road>(road);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "road " << road << " id " << c.id << " flags " << c.flags << " arg "
                                      << c.arg);
      VARIANT arg = c.arg == static_cast<LONG>(c.arg) ? I4(static_cast<LONG>(c.arg)) : R8(c.arg);
      DISPPARAMS dp{&arg, nullptr, c.arg != 0 ? 1u : 0u, 0};
      VARIANT result;
      result.vt = VT_I2;
      EXPECT_EQ(sparser.Invoke(c.id, IID_NULL, 0, c.flags, &dp, &result, nullptr, nullptr), c.hr);
      EXPECT_EQ(result.vt, c.hr == S_OK ? VT_I4 : VT_EMPTY);
      if (c.hr == S_OK) {
        EXPECT_EQ(result.lVal, c.value);
      }
    }
  }
}

// A call before an interface's tables are built binds (they are built
// then); every later call goes direct, with the same answers.
TEST(DispatchTable, CallsBeforeAndAfterTheTablesAreBuilt) {
  hv::idl::RuntimeSlot& slot = *hv::idl::Described<IFresh>::desc.runtime;
  ASSERT_EQ(slot.direct, slot.unbuilt);
  Fresh fresh;
  fresh.road = Road::kDirect;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Args args({I4(21)});
    VARIANT result;
    result.vt = VT_I2;
    EXPECT_EQ(fresh.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, args.get(), &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
    Args none({});
    EXPECT_EQ(fresh.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, none.get(), &result, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(fresh.Invoke(2, IID_NULL, 0, DISPATCH_METHOD, args.get(), &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_NE(slot.direct, slot.unbuilt);
  }
}

// The interface compiler gives a direct call to the members that need no
// binding (plain [in] values, at most a plain [retval]), and to no other.
TEST(DispatchTable, DirectCallsAreMadeForMembersThatNeedNoBinding) {
  const hv::idl::InterfaceDesc& desc = hv::idl::Described<ICalc>::desc;
  std::set<std::string> direct;
  for (uint32_t i = 0; i < desc.member_count; ++i) {
    const hv::idl::MemberDesc& m = desc.members[i];
    if (m.direct) direct.insert(std::string(m.invkind == INVOKE_FUNC ? "" : "get ") + m.name);
    EXPECT_FALSE(m.direct && m.invkind != INVOKE_FUNC && m.invkind != INVOKE_PROPERTYGET) << m.name;
  }
  EXPECT_EQ(direct,
            (std::set<std::string>{"Add", "get Name", "Other", "get Count", "Fail", "Next", "Describe", "Minus"}));
}

TEST(DispatchTable, FindsSparseDispidsAndNothingElse) {
  Sparse sparse;
  ITypeInfo* ti = hv::idl::TypeInfoOf(hv::idl::Described<ISparse>::desc);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  struct Case {
    DISPID id;
    LONG value;  // 0: no such member
    const wchar_t* name;
  };
  // Dispids that share their low bits share a slot of the table of
  // direct calls: each is still found, by every road.
  for (int round = 0; round < 6; ++round) {
    for (Case c : {Case{0x10000, 1, L"A"}, Case{0x20000, 2, L"B"}, Case{0x30000, 3, L"C"}, Case{-100, 4, L"D"},
                   Case{DISPID_VALUE, 0, nullptr}, Case{1, 0, nullptr}, Case{0x40000, 0, nullptr},
                   Case{-2, 0, nullptr}}) {
      sparse.road = static_cast<Road>(round % 3);
      SCOPED_TRACE(testing::Message() << c.id << " road " << round % 3);
      result.vt = VT_I2;
      EXPECT_EQ(sparse.Invoke(c.id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
                c.value ? S_OK : DISP_E_MEMBERNOTFOUND);
      EXPECT_EQ(result.vt, c.value ? VT_I4 : VT_EMPTY);
      BSTR name = nullptr;
      EXPECT_EQ(ti->GetDocumentation(c.id, &name, nullptr, nullptr, nullptr), c.value ? S_OK : TYPE_E_ELEMENTNOTFOUND);
      if (c.value) {
        EXPECT_EQ(result.lVal, c.value);
        EXPECT_STREQ(name, c.name);
      }
      SysFreeString(name);
    }
  }
}

TEST_P(Dispatch, ItemByNameAndValueAndNewEnum) {
  // What every collection enumerator does: "Item" by name, property get, one VT_I4.
  Args index({I4(2)});
  ASSERT_EQ(Call(Id(L"Item"), DISPATCH_PROPERTYGET, index), S_OK);
  EXPECT_EQ(ResultText(), L"two");
  Args value({I4(3)});
  ASSERT_EQ(Call(DISPID_VALUE, DISPATCH_METHOD | DISPATCH_PROPERTYGET, value), S_OK);
  EXPECT_EQ(ResultText(), L"three");
  Args none({});
  ASSERT_EQ(Call(DISPID_NEWENUM, DISPATCH_PROPERTYGET, none), S_OK);
  ASSERT_EQ(result_.vt, VT_UNKNOWN);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(result_.punkVal->QueryInterface(&e), S_OK);
  VARIANT got[4];
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_STREQ(got[0].bstrVal, L"one");
  EXPECT_STREQ(got[2].bstrVal, L"three");
  for (ULONG i = 0; i < fetched; ++i) VariantClear(&got[i]);
  e->Release();
}

TEST_P(Dispatch, VarargsLcidEnumsRecordsArraysAndDecimals) {
  Args sum({R8(0.5), I4(1), Str(L"2.5"), R8(3)});
  ASSERT_EQ(Method(L"Sum", sum), S_OK);
  EXPECT_EQ(result_.vt, VT_R8);
  EXPECT_DOUBLE_EQ(result_.dblVal, 7.0);
  Args only_start({R8(1)});
  ASSERT_EQ(Method(L"Sum", only_start), S_OK);
  EXPECT_DOUBLE_EQ(result_.dblVal, 1.0);

  Args locale({});
  ASSERT_EQ(Method(L"Locale", locale), S_OK);
  EXPECT_EQ(result_.lVal, 0x409);

  Args colour({I4(BLUE)});
  ASSERT_EQ(Method(L"Next", colour), S_OK);
  EXPECT_EQ(result_.vt, VT_I4);
  EXPECT_EQ(result_.lVal, RED);

  IRecordInfo* info = hv::idl::RecordInfoOf(hv::idl::Described<Rect>::desc);
  Rect r{1, 2, 3, 4, SysAllocString(L"box")};
  VARIANT rec;
  VariantInit(&rec);
  rec.vt = VT_RECORD;
  rec.pRecInfo = info;
  rec.pvRecord = &r;
  Args put({}, {{DISPID_PROPERTYPUT, rec}});
  ASSERT_EQ(Call(12, DISPATCH_PROPERTYPUT, put), S_OK);
  put.get()->rgvarg[0].vt = VT_EMPTY;  // r lives on the stack
  SysFreeString(r.Label);
  Args get({});
  ASSERT_EQ(Call(12, DISPATCH_PROPERTYGET, get), S_OK);
  ASSERT_EQ(result_.vt, VT_RECORD);
  const Rect* back = static_cast<const Rect*>(result_.pvRecord);
  EXPECT_EQ(back->Right, 3);
  EXPECT_STREQ(back->Label, L"box");

  Args names({});
  ASSERT_EQ(Method(L"Names", names), S_OK);
  ASSERT_EQ(result_.vt, VT_ARRAY | VT_BSTR);
  LONG ub = 0;
  SafeArrayGetUBound(result_.parray, 1, &ub);
  EXPECT_EQ(ub, 2);

  VARIANT dec;
  VariantInit(&dec);
  dec.decVal.Lo64 = 21;
  dec.vt = VT_DECIMAL;
  VARIANT twice;
  VariantInit(&twice);
  Args scale({dec, ByRef(VT_VARIANT, &twice)});
  ASSERT_EQ(Method(L"Scale", scale), S_OK);
  EXPECT_EQ(twice.vt, VT_DECIMAL);
  EXPECT_EQ(twice.decVal.Lo64, 42u);
  EXPECT_EQ(result_.vt, VT_CY);
  EXPECT_EQ(result_.cyVal.int64, 210000);
}

TEST_P(Dispatch, MalformedParametersAreRefused) {
  DISPPARAMS bad{nullptr, nullptr, 2, 0};
  EXPECT_EQ(calc_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &bad, nullptr, nullptr, nullptr), E_INVALIDARG);
  DISPPARAMS more_named{nullptr, nullptr, 0, 1};
  EXPECT_EQ(calc_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &more_named, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(calc_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
  // A result is optional; the [retval] is then freed.
  Args args({Str(L"a b")});
  BSTR first = nullptr;
  LONG n = 0;
  Args split({Str(L"a b"), ByRef(VT_BSTR, &first), ByRef(VT_I4, &n)});
  EXPECT_EQ(calc_->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, split.get(), nullptr, nullptr, nullptr), S_OK);
  SysFreeString(first);
}

INSTANTIATE_TEST_SUITE_P(Invoke, Dispatch, ::testing::Values(Road::kLibrary, Road::kDirect, Road::kBound),
                         [](const ::testing::TestParamInfo<Road>& p) {
                           return p.param == Road::kDirect ? "Direct" : p.param == Road::kBound ? "Bound" : "Library";
                         });

}  // namespace
}  // namespace hv::test
