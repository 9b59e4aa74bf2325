// The repository's watermark options, read by the names of its options
// object's properties.
#include "errors.h"
#include "repository.h"
#include "watermark.h"

namespace pagemill {

WatermarkOptions ReadWatermarkOptions(IDispatch* database, std::time_t now) {
  CComPtr<IDispatch> options = GetObjectMember(database, L"DatabaseOptions");
  GetMember(options, L"Update");
  WatermarkOptions o;
  o.x = ToLong(GetMember(options, L"WatermarkXPosition"));
  o.y = ToLong(GetMember(options, L"WatermarkYPosition"));
  o.pointSize = ToLong(GetMember(options, L"WatermarkPointSize"));
  // The remainder keeps its sign, so 450 becomes 90 and -450 becomes -90; both turn the stamp the
  // same way as the stored angle.
  o.rotation = ToLong(GetMember(options, L"WatermarkRotation")) % 360;
  // Converts whatever type the property holds to a string; a null string counts as an empty line.
  auto text = [&](const wchar_t* name) {
    CComVariant v = GetMember(options, name);
    CComVariant s;
    RaiseIfFailed(VariantChangeType(&s, &v, 0, VT_BSTR));
    return s.bstrVal ? std::wstring(s.bstrVal) : std::wstring();
  };
  o.header = text(L"WatermarkHeader");
  o.footer = text(L"WatermarkFooter");
  o.headerPointSize = ToLong(GetMember(options, L"WatermarkHeaderPointSize"));
  o.footerPointSize = ToLong(GetMember(options, L"WatermarkFooterPointSize"));
  std::wstring user;
  bool tokens = false;
  // Only a text containing "%(" makes the connection's user name worth fetching; otherwise `user`
  // stays empty.
  for (const std::wstring* t : {&o.header, &o.footer}) tokens |= t->find(L"%(") != std::wstring::npos;
  if (tokens) {
    CComPtr<IDispatch> connection = GetObjectMember(database, L"CurrentConnection");
    CComVariant name = GetMember(connection, L"UserName");
    if (name.vt == VT_BSTR && name.bstrVal) user = name.bstrVal;
  }
  // Runs even without tokens, so a string table lacking a token raises E_FAIL here for plain texts
  // too. Both lines share one `now`.
  ExpandWatermarkTokens(o.header, user, now);
  ExpandWatermarkTokens(o.footer, user, now);
  return o;
}

}  // namespace pagemill
