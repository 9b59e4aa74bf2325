/*
 * Fetches the annotations of one document from the server in a single request and serves them to
 * COM callers as a table of rows and columns. CreateForDispatch ties a new object to the document
 * and runs GetRows, which keeps the parsed reply in reply_. The getters read from that stored
 * reply, so the table is a snapshot that later changes on the server do not alter. The creator's
 * name is the exception: it is looked up through the database on each request.
 */
#include "content/annotation_listing.h"

#include "wire/com_errors.h"
#include "wire/multistatus.h"
#include "protocol/session_process.h"
#include "wire/trace.h"
#include "wire/annotation_wire.h"

namespace repoclient::content {

using namespace wireformat::annid;

CHVAnnotationListing::CHVAnnotationListing() { TraceA("CHVAnnotationListing::CHVAnnotationListing"); }
CHVAnnotationListing::~CHVAnnotationListing() { TraceA("CHVAnnotationListing::~CHVAnnotationListing"); }

CComPtr<IDispatch> CHVAnnotationListing::CreateForDispatch(IHVObjectImpl& documentImpl, IDispatch* document,
                                                           LONG type) {
  TraceA("CHVAnnotationListing::CreateForDispatch");
  CComObject<CHVAnnotationListing>* object = nullptr;
  ThrowIfFailed(CComObject<CHVAnnotationListing>::CreateInstance(&object));
  // This reference is taken before the steps that can throw, so a wrong document type or a failed
  // GetRows releases the object on the way out.
  CComPtr<IDispatch> dispatch(static_cast<IHVAnnotationListing*>(object));
  object->InheritConnection(documentImpl);
  object->type_ = type;
  CComQIPtr<IHVDocument> asDocument(document);
  if (!asDocument) throw static_cast<HRESULT>(E_INVALIDARG);
  object->document_ = asDocument;
  // Must come last: GetRows builds its request from type_ and document_ and needs the inherited
  // connection for its session.
  object->GetRows();
  return dispatch;
}

void CHVAnnotationListing::GetRows() {
  TraceA("CHVAnnotationListing::GetRows");
  LONG id = 0;
  HRESULT hr = document_->get_ID(&id);
  if (FAILED(hr)) ThrowWithCurrentDescription(hr);
  HttpUrlHvso url((L"/+HV/entry/" + std::to_wstring(id)).c_str());
  url.AddQueryParam(L"ann", L"all");
  url.AddQueryParam(L"l", L"0");
  // The filter is sent only for a definite type; kUnknown leaves it out and so asks for
  // annotations of every type.
  if (type_ != wireformat::ann::kUnknown) url.AddQueryParam(L"type", std::to_wstring(type_).c_str());
  CComPtr<IHVSession> session = GetSession(false);
  PropVal::List headers;
  RequestContext context;
  session->SendRequest(IsXmlOnly() ? L"GET" : L"XREPORT", url, headers, context, 0);
  // The multistatus check runs before the test of the root element, so an error it raises is
  // reported in place of the general kHrBadResponse. reply_ is assigned only once both have
  // passed.
  if (context.tree) CheckMultiStatusReply(*context.tree);
  if (!context.tree || context.tree->id != kAnnotations) throw kHrBadResponse;
  reply_ = context.tree;
}

HRESULT CHVAnnotationListing::get_RowCount(LONG* pVal) {
  TraceA("CHVAnnotationListing::get_RowCount");
  return GuardComMethod(IID_IHVAnnotationListing, [&]() -> HRESULT {
    if (!GetDatabase()) throw kHrNotIdentified;
    if (pVal == nullptr) return E_POINTER;
    *pVal = reply_ ? static_cast<LONG>(reply_->GetChildCount()) : 0;
    return S_OK;
  });
}

// The caller's VARIANT must be initialised, because its old content is released with VariantClear
// before a result is stored.
HRESULT CHVAnnotationListing::get_DatumByColType(LONG Row, Annotation_Column ColType, VARIANT* pVal) {
  TraceA("CHVAnnotationListing::get_DatumByColType");
  return GuardComMethod(IID_IHVAnnotationListing, [&]() -> HRESULT {
    if (!GetDatabase()) throw kHrNotIdentified;
    if (pVal == nullptr) return E_POINTER;
    const size_t rows = reply_ ? reply_->GetChildCount() : 0;
    // Rows count from 1: with three rows, Row 3 reads children[2], while 0 and 4 are refused.
    // Without a reply the count is 0, so no Row gets as far as the children list.
    if (Row < 1 || static_cast<size_t>(Row) > rows) throw kHrIndexOutOfRange;
    const PropVal& row = (*reply_->children)[static_cast<size_t>(Row) - 1];
    auto find = [&](ULONG id) -> const PropVal* {
      size_t at = 0;
      return row.FindProperty(id, &at) ? &(*row.properties)[at] : nullptr;
    };
    // Copies into a local first, so a failed VariantCopy leaves the caller's value as it was. The
    // plain assignment afterwards hands over ownership, so result must not be cleared.
    auto copy = [&](const PropVal& v) {
      VARIANT result;
      VariantInit(&result);
      ThrowIfFailed(VariantCopy(&result, &v.value));
      VariantClear(pVal);
      *pVal = result;
    };
    auto required = [&](ULONG id) -> const PropVal& {
      const PropVal* v = find(id);
      if (v == nullptr) throw kHrBadResponse;
      return *v;
    };
    // A value the row's kind does not carry: an empty result, not the
    // caller's VARIANT as it came.
    auto optional = [&](ULONG id) {
      if (const PropVal* v = find(id)) {
        copy(*v);
      } else {
        VariantClear(pVal);
      }
    };
    switch (ColType) {
      case ANNOTATION_COLUMN_TYPE: copy(required(kType)); break;
      case ANNOTATION_COLUMN_PAGE_NUM: copy(required(kPageNum)); break;
      case ANNOTATION_COLUMN_ITEM_ID: copy(required(kId)); break;
      case ANNOTATION_COLUMN_CREATOR_SID: copy(required(kSid)); break;
      case ANNOTATION_COLUMN_CREATOR_NAME: {
        const PropVal& sid = required(kSid);
        // A row whose SID is not a string yields VT_NULL, which callers can tell from the VT_EMPTY
        // of a value that is absent.
        if (sid.value.vt != VT_BSTR) {
          VariantClear(pVal);
          pVal->vt = VT_NULL;
          break;
        }
        CComPtr<IHVDatabase> database = GetDatabase();
        CComBSTR name;
        HRESULT hr = database->GetTrusteeNameFromSID(sid.value.bstrVal, &name);
        if (FAILED(hr)) ThrowWithCurrentDescription(hr);
        VariantClear(pVal);
        pVal->vt = VT_BSTR;
        pVal->bstrVal = name.Detach();
        break;
      }
      case ANNOTATION_COLUMN_CREATED: copy(required(kCreated)); break;
      case ANNOTATION_COLUMN_MODIFIED: copy(required(kLastModified)); break;
      case ANNOTATION_COLUMN_COMMENT: copy(required(kComment)); break;
      case ANNOTATION_COLUMN_MIME_TYPE: optional(kMime); break;
      case ANNOTATION_COLUMN_FILENAME: optional(kFilename); break;
      case ANNOTATION_COLUMN_TEXT: optional(kText); break;
      case ANNOTATION_COLUMN_COLOR: {
        VariantClear(pVal);
        // The colour may sit under any of four ids, and the first one present in this order wins.
        // If the row has none, the result stays VT_EMPTY from the clear above.
        for (ULONG id : {kColor, kFillColor, kForeColor, kLineColor}) {
          if (const PropVal* v = find(id)) {
            pVal->vt = VT_I4;
            pVal->lVal = static_cast<LONG>(
                wireformat::ColourOf(v->value.vt == VT_BSTR ? v->value.bstrVal : nullptr));
            break;
          }
        }
        break;
      }
      case ANNOTATION_COLUMN_PROTECTED: copy(required(kProtect)); break;
      default:
        throw static_cast<HRESULT>(E_INVALIDARG);
    }
    return S_OK;
  });
}

OBJECT_ENTRY_AUTO(CLSID_HVAnnotationListing, CHVAnnotationListing)

}  // namespace repoclient::content
