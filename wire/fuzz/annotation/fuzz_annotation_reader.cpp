// libFuzzer target: the annotation reader on arbitrary XML bytes.  Every
// "HV:ann" of the document (the root, or the root's children) is read as
// a reply and as a request; what reads is written back in both forms.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "wire/prop_val_reader.h"
#include "wire/property_dictionary.h"
#include "wire/annotation_wire.h"
#include "wire/xml_reply_writer.h"

namespace {

using namespace repoclient;
using namespace repoclient::wireformat;

void ReadOne(const PropVal& element) {
  for (AnnotationForm form : {AnnotationForm::kReply, AnnotationForm::kRequest}) {
    AnnotationRecord r;
    try {
      if (ReadAnnotation(element, form, r) != AnnotationRead::kRead) continue;
    } catch (HRESULT) {
      continue;
    }
    LimitAnnotationValues(r);
    try {
      BuildXmlReply(AnnotationReplyElement(r, 1));
      BuildXmlReply(AnnotationRequestElement(r));
    } catch (HRESULT) {
      // A text no XML document can carry is refused by the writer.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag dictionary;
  std::call_once(dictionary, [] { InitializePropertyMap(); });
  std::shared_ptr<PropVal> tree;
  try {
    PropValReader reader;
    reader.Parse(reinterpret_cast<const char*>(data), size);
    reader.Finish();
    tree = reader.GetResult();
  } catch (HRESULT) {
    return 0;
  }
  if (!tree) return 0;
  ReadOne(*tree);
  if (tree->children)
    for (const PropVal& child : *tree->children) ReadOne(child);
  return 0;
}
