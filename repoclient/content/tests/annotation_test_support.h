// The scripted replies and the page fixture of the annotation tests.
#pragma once

#include "content/annotation.h"
#include "content/page.h"
#include "content_test_support.h"
#include "wire/annotation_wire.h"

namespace repoclient::content::testing {

using namespace wireformat::annid;
namespace ann = wireformat::ann;
using wireformat::DefaultAnnotation;

// A stored annotation of `type` as the server sends it.
inline AnnotationRecord Stored(int32_t type, int32_t id) {
  // Starts from the defaults of the kind and adds what a stored one has besides: an id, a creator
  // and two dates. Rectangles, bitmap and text go just to the kinds tested for below.
  AnnotationRecord r = DefaultAnnotation(type);
  r.id = id;
  r.creatorSid = L"S-1-5-21-10-20-30-1000";
  r.created = 46000;
  r.lastModified = 46001;
  if (type == ann::kHighlight || type == ann::kBlackout) r.rects = {{1, 1, 5, 5}};
  if (type == ann::kBitmap) r.bitmap = {1, 2, 3};
  if (type == ann::kTextbox || type == ann::kCallout) r.text = L"t";
  // The kinds of a box refuse to be saved without width and height.
  r.rect = {1, 1, 5, 5};
  return r;
}

// The annotations become children of the kAnnotations element in the order given, so a test
// decides the order of the reply. An empty list still gives the element, without children.
inline PropVal PageWith(std::initializer_list<PropVal> annotations) {
  PropVal page(kIdPage, kKindElement);
  page.AddChild(Text(kIdPageId, L"p1"));
  page.AddChild(I4(kIdPageNum, 1));
  PropVal& list = page.AddChild(PropVal(kAnnotations, kKindElement));
  for (const PropVal& a : annotations) list.AddChild(a);
  return page;
}

// One page with the same id and number as in PageWith, so that item 1 of the document's pages and
// the scripted page reply name the same page.
inline std::shared_ptr<PropVal> DocInfo() {
  auto tree = std::make_shared<PropVal>(kIdDocInfo, kKindElement);
  tree->AddChild(I8(kIdPageCount, 1));
  PropVal& info = tree->AddChild(PropVal(kIdPageInfo, kKindElement));
  PropVal page(kIdPage, kKindElement);
  page.AddChild(Text(kIdPageId, L"p1"));
  page.AddChild(I4(kIdPageNum, 1));
  info.AddChild(page);
  return tree;
}

// The reply of a creation: "HV:col" of each new annotation's temporary id
// and id.
inline std::shared_ptr<PropVal> CreationReply(std::initializer_list<std::pair<LONG, LONG>> made) {
  auto reply = std::make_shared<PropVal>(kCol, kKindElement);
  for (auto [temp, id] : made) {
    PropVal e(kAnn, kKindElement);
    e.AddProperty(I4(kTempId, temp));
    e.AddProperty(I4(kId, id));
    reply->AddChild(e);
  }
  return reply;
}

// The kind is the one property here; a reader that insists on id, creator or dates fails on this
// element.
inline PropVal OnlyType(int32_t type) {
  PropVal e(kAnn, kKindElement);
  e.AddProperty(I4(kType, type));
  return e;
}

class AnnotationsTest : public ContentTest {
 protected:
  // Page 1 of a document, its annotations answered by `page`.
  CComQIPtr<IHVPage> Page(const PropVal& page) {
    doc_ = Document(L"\\Doc", 7);
    LockDocument(doc_, L"tok");
    session_->AnswerTree(DocInfo());
    CComPtr<IDispatch> pages;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDocument>(doc_)->get_Pages(&pages));
    CComPtr<IDispatch> item;
    EXPECT_EQ(S_OK, CComQIPtr<IHVDocumentPages>(pages)->get_Item(1, &item));
    // Queued after the page object is fetched and used up when its annotations are first asked
    // for, so a bad page reply shows at the first count and not here.
    session_->AnswerTree(std::make_shared<PropVal>(page));
    return CComQIPtr<IHVPage>(item);
  }
  static LONG Count(IHVPage* page, LONG type) {
    // Starts below any real count, so a call that leaves it unwritten cannot pass for an empty
    // list.
    LONG n = -1;
    EXPECT_EQ(S_OK, page->get_AnnotationCount(static_cast<Annotation_Type>(type), &n)) << type;
    return n;
  }
  static CComQIPtr<IHVAnnotation> At(IHVPage* page, LONG type, LONG index) {
    CComPtr<IDispatch> a;
    EXPECT_EQ(S_OK, page->get_Annotation(static_cast<Annotation_Type>(type), index, &a)) << type << " " << index;
    return CComQIPtr<IHVAnnotation>(a);
  }
  static IHVAnnotationImpl* Generic(IUnknown* a) { return AnnotationImplOf(a); }
  // Take RequestCount() before the step under test and pass it in; the requests from that position
  // on come back as a copy.
  std::vector<hv::test::ScriptedSession::Request> Since(size_t before) {
    auto all = session_->Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  CComPtr<IDispatch> doc_;
};

}  // namespace repoclient::content::testing
