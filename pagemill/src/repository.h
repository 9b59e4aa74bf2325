// How pagemill reaches repository objects.  Objects whose dual interface
// the client's type library declares are used through it; the members of
// the others (rights, annotations, searches) are
// called late-bound, by name through IDispatch, as a script calls them.  A failed call raises the object's
// error (RaiseIfFailed: the HRESULT with the error object the client left
// on the thread); a missing object raises E_POINTER.
//
// Thread safety: calls run on the caller's thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "atlbase.h"
#include "hvtypeinfo.h"
#include "pdf_writer.h"

namespace pagemill {

// Member `name` of `object`: a property read (or a method call) with the
// arguments in order.
CComVariant GetMember(IDispatch* object, const wchar_t* name, std::initializer_list<CComVariant> args = {});
// An object-valued member; raises E_POINTER when it answers none.
CComPtr<IDispatch> GetObjectMember(IDispatch* object, const wchar_t* name, std::initializer_list<CComVariant> args = {});

long ToLong(const VARIANT& v);
bool ToBool(const VARIANT& v);

// The bytes of a one-dimensional byte array (VT_ARRAY | VT_UI1).
std::vector<uint8_t> ByteArrayOf(const VARIANT& v);
// A new VT_ARRAY | VT_UI1 with lower bound 0 holding `bytes`.
HRESULT MakeByteArray(const uint8_t* bytes, size_t count, VARIANT* out);

// The dimensions of a rectangle object (IHVRectangle::Dimensions).
PageRect RectangleDimensions(IDispatch* rectangle);

// A blackout annotation of a page: the page text it covers and the
// rectangles it blacks out (HiddenArea), and its colour.
struct Blackout {
  HiddenArea area;
  OLE_COLOR color = 0;
};
std::vector<Blackout> PageBlackouts(IDispatch* page);

// The text-layer words of a repository page (IHVPage): its text object's
// words, and with blackouts the areas of the page's blackout annotations,
// whose words stay out of the text.
std::shared_ptr<PageWords> RepositoryPageWords(IDispatch* page);

}  // namespace pagemill
