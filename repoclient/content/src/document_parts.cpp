// The content objects the document members hand out (the entries room
// calls them through its factories, document_parts.h), and the word stream
// of the repository object (server/word_stream_factory.h).
#include "entries/document_parts.h"

#include "content/annotation_listing.h"
#include "content/document_pages.h"
#include "content/elect_file.h"
#include "content/page_stats.h"
#include "content/page_text.h"
#include "server/word_stream_factory.h"

namespace repoclient::content {
namespace {

const bool registered = [] {
  DocumentPartFactories& parts = DocumentParts();
  parts.electFile = [](IHVObjectImpl& creator, IDispatch* owner) {
    return CHVElectFile::CreateForDispatch(creator, owner);
  };
  parts.pages = [](IHVObjectImpl& creator, IDispatch* owner, bool fresh) {
    return DocumentPagesOf(creator, owner, fresh);
  };
  parts.pageStats = [](IHVObjectImpl& creator, IDispatch* owner) {
    return CHVDocumentPageStats::CreateForDispatch(creator, owner);
  };
  parts.annotations = [](IHVObjectImpl& creator, IDispatch* owner, LONG type) {
    return CHVAnnotationListing::CreateForDispatch(creator, owner, type);
  };
  WordStreamMaker() = [](IHVObjectImpl& repository, BSTR text) {
    return CHVWordStream::CreateForDispatch(repository, text);
  };
  return true;
}();

}  // namespace
}  // namespace repoclient::content
